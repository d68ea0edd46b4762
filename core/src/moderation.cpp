/*
 * Moderation checks that read the community and return either an error or a result. check_target
 * is the shared gate, and move_member runs it before its own checks. normalize_reason cleans an
 * optional free-text reason. move_member validates a voice move and builds the VoiceStateChanged
 * event, carrying the target's current voice flags.
 */
#include "core/src/moderation.hpp"

#include "core/src/ranks.hpp"
#include "core/src/utf8.hpp"

namespace corvane::core::moderation {

Result<const MemberInfo*, CoreError> check_target(const Community& community, UserId actor,
                                                  UserId target, Permissions required) {
    // The order fixes which error wins: actor membership, target membership, self, owner,
    // server-level permission, then rank.
    if (!community.members.contains(actor)) return Err{CoreError::not_member()};
    const auto member = community.members.find(target);
    if (member == community.members.end()) return Err{CoreError::unknown_member(target)};
    // Self before owner: the owner acting on themself is told about the self-action.
    if (actor == target) return Err{CoreError::moderation(ModerationError::self_moderation)};
    if (target == community.server.owner) {
        return Err{CoreError::moderation(ModerationError::target_is_owner)};
    }
    if (!community.base_permissions(actor).contains(required)) {
        return Err{CoreError::missing_permission(required)};
    }
    const auto actor_rank = highest_position(community, actor);
    const auto target_rank = highest_position(community, target);
    // The target must rank strictly lower: an actor at 3 against a target at 3 is refused, and
    // against 2 passes. An actor without any rank is always refused, while a target without one
    // passes whenever the actor has a rank.
    if (!actor_rank || (target_rank && *target_rank >= *actor_rank)) {
        return Err{CoreError::moderation(ModerationError::target_not_lower)};
    }
    // Points into community.members and is valid only while that entry is.
    return &member->second;
}

Result<std::optional<std::string>, CoreError> normalize_reason(std::optional<std::string_view> reason) {
    // An absent reason and a blank one both give none, never an error. The length limit is
    // measured after trimming.
    if (!reason) return std::optional<std::string>{};
    const std::string_view trimmed = utf8::trim(*reason);
    if (trimmed.empty()) return std::optional<std::string>{};
    if (utf8::count_scalars(trimmed) > kMaxReasonChars) return Err{CoreError::reason_too_long()};
    return std::optional<std::string>{std::string{trimmed}};
}

Result<VoiceStateChanged, CoreError> move_member(const Community& community, UserId actor,
                                                 UserId target, ChannelId channel) {
    // Only the error is used; the member record returned on success is not needed here.
    if (auto checked = check_target(community, actor, target, Permissions::MOVE_MEMBERS); !checked) {
        return Err{checked.error()};
    }
    const auto state = community.voice_states.find(target);
    if (state == community.voice_states.end()) return Err{CoreError::not_in_voice(target)};
    if (auto seen = community.require_channel_permission(actor, channel, Permissions::VIEW_CHANNEL);
        !seen) {
        return Err{seen.error()};
    }
    // A conversation the actor takes part in passes the view check, but it is never a place to
    // move anyone to; refuse it before looking among the channels.
    if (community.conversations.contains(channel)) return Err{CoreError::not_voice_channel(channel)};
    const auto info = community.channels.find(channel);
    if (info == community.channels.end() || info->second.kind != ChannelKind::voice) {
        return Err{CoreError::not_voice_channel(channel)};
    }
    if (state->second.channel == channel) return Err{CoreError::already_in_channel(target)};
    const Permissions needed = Permissions::VIEW_CHANNEL | Permissions::JOIN_VOICE;
    // The target's own permissions decide, not the actor's. A missing VIEW_CHANNEL is still
    // reported as JOIN_VOICE.
    if (!community.channel_permissions(target, channel).contains(needed)) {
        return Err{CoreError::missing_permission(Permissions::JOIN_VOICE)};
    }
    const VoiceState& now = state->second;
    return VoiceStateChanged{target,          channel,          now.self_muted, now.self_deafened,
                             now.self_stream, now.self_video};
}

}  // namespace corvane::core::moderation
