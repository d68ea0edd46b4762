#include <mutex>
#include <optional>
#include <utility>

#include "server/src/log.hpp"
#include "server/src/state.hpp"
#include "server/src/voice/rooms.hpp"

namespace corvane::server {

void AppState::leave_voice(std::uint64_t connection) {
    std::optional<voice::VoiceLeave> left;
    {
        std::scoped_lock lock{voice_mutex};
        left = voice::leave(voice, connection);
    }
    if (!left) return;
    send_voice(std::move(left->messages));
    clear_voice_state(left->user);
}

void AppState::clear_voice_state(core::UserId user) {
    std::scoped_lock lock{community_mutex};
    if (!community.voice_states.contains(user)) return;
    community_dirty = true;
    commit({core::VoiceStateChanged{user, std::nullopt, false, false, false, false}});
}

namespace voice {

void deliver_voice_signal(AppState& state, VoiceResult result) {
    if (!result) {
        // A misbehaving or merely late client; the sender gets no answer, so the log is all.
        log::debug("corvane_server::state", "Voice-Signalisierung abgelehnt: {}", result.error().text());
        return;
    }
    state.send_voice(std::move(result.value()));
}

}  // namespace voice
}  // namespace corvane::server
