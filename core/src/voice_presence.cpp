/*
 * Turns voice requests into VoiceStateChanged events. join_voice checks VIEW_CHANNEL and
 * JOIN_VOICE and the channel kind before building the event, then derives the enforced muted and
 * deafened flags from server moderation and SPEAK. update_voice_state rebuilds the state from the
 * request for the member's current channel, turns off stream and video the channel does not grant,
 * and returns an event only when something differs.
 */
#include "core/src/voice_presence.hpp"

namespace corvane::core::actions {

Result<VoiceJoin, CoreError> join_voice(const Community& community, UserId user,
                                        const JoinVoiceRequest& request) {
    const Permissions needed = Permissions::VIEW_CHANNEL | Permissions::JOIN_VOICE;
    // Permission failures are returned before the channel-kind check runs.
    if (auto allowed = community.require_channel_permission(user, request.channel, needed); !allowed) {
        return Err{allowed.error()};
    }
    const auto channel = community.channels.find(request.channel);
    if (channel == community.channels.end() || channel->second.kind != ChannelKind::voice) {
        return Err{CoreError::not_voice_channel(request.channel)};
    }
    // A deafened member hears nothing, so speaking would only confuse the others: deafen mutes.
    // Streams and cameras always start off; the client switches them on afterwards.
    VoiceJoin join;
    join.event = VoiceStateChanged{user, request.channel, request.self_muted || request.self_deafened,
                                   request.self_deafened, false, false};
    const MemberInfo& member = community.members.at(user);
    const bool may_speak = community.channel_permissions(user, request.channel).contains(Permissions::SPEAK);
    // Server deafening also forces the mute, like self-deafening does in the event.
    join.muted = member.server_muted || member.server_deafened || !may_speak;
    join.deafened = member.server_deafened;
    return join;
}

std::optional<VoiceStateChanged> update_voice_state(const Community& community, UserId user,
                                                    const VoiceStateRequest& request) {
    const auto state = community.voice_states.find(user);
    if (state == community.voice_states.end()) return std::nullopt;
    const VoiceState& now = state->second;
    // Permissions are those of the channel the member is already in; the request cannot move them.
    const Permissions granted = community.channel_permissions(user, now.channel);
    // Example: a request with self_stream true in a channel without STREAM yields self_stream
    // false; if nothing else changed, no event follows.
    const VoiceState next{now.channel, request.self_muted || request.self_deafened, request.self_deafened,
                          request.self_stream && granted.contains(Permissions::STREAM),
                          request.self_video && granted.contains(Permissions::VIDEO)};
    if (next == now) return std::nullopt;
    return VoiceStateChanged{user,           now.channel,      next.self_muted, next.self_deafened,
                             next.self_stream, next.self_video};
}

}  // namespace corvane::core::actions
