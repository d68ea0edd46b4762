#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "server/src/base/log.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/voice/rooms.hpp"

namespace corvane::server::voice {

void leave_voice(AppState& state, std::uint64_t connection, std::optional<std::uint32_t> participant) {
    std::optional<VoiceLeave> left;
    std::optional<core::UserId> moved;
    {
        std::scoped_lock lock{state.voice_mutex};
        if (participant) {
            // A notice names a participant, not the connection's place as it is now: a newer
            // place, or the state a move left the connection, is not the notice's to end.
            const auto entry = state.voice.connection_rooms.find(connection);
            if (entry == state.voice.connection_rooms.end()) return;
            const auto room = state.voice.rooms.find(entry->second);
            if (room == state.voice.rooms.end()) return;
            const auto& members = room->second.members;
            const auto member = std::ranges::find(members, connection, &VoiceMember::connection);
            if (member == members.end() || member->participant != *participant) return;
        }
        left = state.voice.leave(connection);
        if (left) state.voice.post(std::move(left->messages));
        if (const auto found = state.voice.moved.find(connection); found != state.voice.moved.end()) {
            moved = found->second;
            state.voice.moved.erase(found);
        }
    }
    if (state.voice_leave_probe) state.voice_leave_probe();
    if (left) {
        state.flush_voice();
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
