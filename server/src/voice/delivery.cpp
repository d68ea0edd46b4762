#include <mutex>
#include <optional>
#include <utility>

#include "server/src/base/log.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/voice/rooms.hpp"

namespace corvane::server::voice {

void leave_voice(AppState& state, std::uint64_t connection) {
    std::optional<VoiceLeave> left;
    std::optional<core::UserId> moved;
    {
        std::scoped_lock lock{state.voice_mutex};
        left = state.voice.leave(connection);
        if (const auto found = state.voice.moved.find(connection); found != state.voice.moved.end()) {
            moved = found->second;
            state.voice.moved.erase(found);
        }
    }
    if (left) {
        state.send_voice(std::move(left->messages));
        clear_voice_state(state, left->user);
    } else if (moved) {
        // Moved and gone before joining the target: nobody else answers for that voice state.
        clear_voice_state(state, *moved);
    }
}

void clear_voice_state(AppState& state, core::UserId user) {
    std::scoped_lock lock{state.community_mutex};
    if (!state.community.voice_states.contains(user)) return;
    {
        // Joins commit their state and take their place under one community hold, so under
        // this one a place is either there or not yet begun.
        std::scoped_lock voice_lock{state.voice_mutex};
        if (holds_place(state.voice, user)) return;
        state.voice.forget_moves_of(user);
    }
    state.community_dirty = true;
    state.commit({core::VoiceStateChanged{user, std::nullopt, false, false, false, false}});
}

void deliver_voice_signal(AppState& state, VoiceResult result) {
    if (!result) {
        // A misbehaving or merely late client; the sender gets no answer, so the log is all.
        log::debug("corvane_server::state", "Voice-Signalisierung abgelehnt: {}", result.error().text());
        return;
    }
    state.send_voice(std::move(result.value()));
}

}  // namespace corvane::server::voice
