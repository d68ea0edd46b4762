#include "server/src/api/voice_moderation.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/json/json.hpp"
#include "core/src/moderation.hpp"
#include "core/src/permissions.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/voice/rooms.hpp"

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
        // The places end under the same hold as the commit: a later commit that takes the
        // target's access away finds none of them left to tell a second time.
        std::scoped_lock voice_lock{state.voice_mutex};
        for (const auto& [connection, channel] : voice::connections_of(state.voice, target)) {
            auto left = state.voice.leave(connection);
            if (!left) continue;
            Addressed messages;
            messages.emplace_back(connection, VoiceMessage::Removed{channel});
            for (auto& message : left->messages) messages.push_back(std::move(message));
            state.voice.post(std::move(messages));
        }
    }
    state.flush_voice();
    // Once the places are told; also a voice state without any place in a room (voice not set
    // up, or a client that never joined after a move).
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
    // A deafened member hears nothing and so must not be heard either. The commit's voice step
    // pushes the new flags into the unit for every place of the target, SPEAK counted in.
    state.commit({core::MemberVoiceModerated{frame.user, target, body->muted || body->deafened, body->deafened}});
    return Answer::no_content();
}

Reply move_member(AppState& state, Frame& frame) {
    auto body = read_json<MoveMember>(frame.body);
    if (!body) return core::Err{body.error()};
    const core::UserId target = frame.id;

    std::optional<VoiceLeave> left;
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
            if (left) state.voice.post(std::move(left->messages));
        }
        if (!left) return core::Err{ApiError::from_core(core::CoreError::not_in_voice(target))};
        state.community_dirty = true;
        state.commit({std::move(event)});
    }
    state.flush_voice();
    return Answer::no_content();
}

}  // namespace corvane::server::api::members
