#include "server/src/api/voice_moderation.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/json/json.hpp"
#include "core/src/moderation.hpp"
#include "core/src/permissions.hpp"
#include "server/src/state.hpp"
#include "server/src/voice/rooms.hpp"
#include "sfu/src/router.hpp"

namespace corvane::server::api::members {
namespace {

struct VoiceModeration {
    bool muted = false;
    bool deafened = false;
};

struct MoveMember {
    core::ChannelId channel = 0;
};

}  // namespace
}  // namespace corvane::server::api::members

namespace corvane::json {
using corvane::server::api::members::MoveMember;
using corvane::server::api::members::VoiceModeration;

template <>
inline constexpr auto form<VoiceModeration> =
    record<VoiceModeration>("VoiceModeration", field("muted", &VoiceModeration::muted).or_default(),
                            field("deafened", &VoiceModeration::deafened).or_default());
template <>
inline constexpr auto form<MoveMember> = record<MoveMember>("MoveMember", field("channel", &MoveMember::channel));
}  // namespace corvane::json

namespace corvane::server::api::members {

Reply disconnect_member(AppState& state, Frame& frame) {
    const core::UserId target = frame.id;
    const auto now = now_ms();
    {
        std::scoped_lock lock{state.community_mutex};
        auto checked = core::moderation::check_target(state.community, frame.user, target,
                                                      core::Permissions::MOVE_MEMBERS);
        if (!checked) return core::Err{ApiError::from_core(checked.error())};
        const auto voice_state = state.community.voice_states.find(target);
        if (voice_state == state.community.voice_states.end()) {
            return core::Err{ApiError::from_core(core::CoreError::not_in_voice(target))};
        }
        state.community_dirty = true;
        state.commit({core::MemberDisconnected{frame.user, target, voice_state->second.channel, now}});
    }
    std::vector<std::pair<std::uint64_t, core::ChannelId>> places;
    {
        std::scoped_lock lock{state.voice_mutex};
        places = voice::connections_of(state.voice, target);
    }
    for (const auto& [connection, channel] : places) {
        voice::Addressed removed;
        removed.emplace_back(connection, VoiceMessage::Removed{channel});
        voice::send_voice(state, std::move(removed));
        voice::leave_voice(state, connection);
    }
    // A voice state without any place in a room (voice not set up, or a client that never
    // joined after a move) goes too.
    voice::clear_voice_state(state, target);
    return Answer::no_content();
}

Reply moderate_voice(AppState& state, Frame& frame) {
    auto body = read_json<VoiceModeration>(frame.body);
    if (!body) return core::Err{body.error()};
    const core::UserId target = frame.id;

    std::scoped_lock lock{state.community_mutex};
    auto checked = core::moderation::check_target(state.community, frame.user, target, core::Permissions::MUTE_MEMBERS);
    if (!checked) return core::Err{ApiError::from_core(checked.error())};
    state.community_dirty = true;
    // A deafened member hears nothing and so must not be heard either.
    state.commit({core::MemberVoiceModerated{frame.user, target, body->muted || body->deafened, body->deafened}});

    std::scoped_lock voice_lock{state.voice_mutex};
    const auto places = voice::connections_of(state.voice, target);
    if (places.empty() || !state.voice.sfu || !state.voice.sfu->router) return Answer::no_content();
    const core::MemberInfo& member = state.community.members.at(target);
    const bool deafened = member.server_deafened;
    const bool muted = member.server_muted || member.server_deafened ||
                       !state.community.channel_permissions(target, places.front().second)
                            .contains(core::Permissions::SPEAK);
    sfu::SharedRouter& router = *state.voice.sfu->router;
    for (const auto& [channel, room] : state.voice.rooms) {
        for (const auto& m : room.members) {
            if (m.user != target) continue;
            router.set_muted(m.participant, muted);
            router.set_deafened(m.participant, deafened);
        }
    }
    return Answer::no_content();
}

Reply move_member(AppState& state, Frame& frame) {
    auto body = read_json<MoveMember>(frame.body);
    if (!body) return core::Err{body.error()};
    const core::UserId target = frame.id;

    std::optional<voice::VoiceLeave> left;
    {
        std::scoped_lock lock{state.community_mutex};
        auto moved = core::moderation::move_member(state.community, frame.user, target, body->channel);
        if (!moved) return core::Err{ApiError::from_core(moved.error())};
        core::VoiceStateChanged event = moved.value();
        // The new room has not seen the member's screen or camera allowed; they start off.
        event.self_stream = false;
        event.self_video = false;
        {
            std::scoped_lock voice_lock{state.voice_mutex};
            left = voice::move_user(state.voice, target, body->channel);
        }
        if (!left) return core::Err{ApiError::from_core(core::CoreError::not_in_voice(target))};
        state.community_dirty = true;
        state.commit({std::move(event)});
    }
    voice::send_voice(state, std::move(left->messages));
    return Answer::no_content();
}

}  // namespace corvane::server::api::members
