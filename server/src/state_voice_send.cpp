#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/src/state.hpp"
#include "server/src/state_voice_json.hpp"

namespace corvane::server::voice {

void send_voice(AppState& state, Addressed messages) {
    // Written before the registry is locked: every connection task waits on that lock.
    std::vector<std::pair<std::uint64_t, MessagePtr>> written;
    written.reserve(messages.size());
    for (const auto& [connection, message] : messages) written.emplace_back(connection, write_voice(message));
    std::scoped_lock lock{state.connections_mutex};
    for (auto& [connection, text] : written) {
        const auto found = state.connections.find(connection);
        // A connection that has gone, or whose queue is closed, misses the message; the
        // others still get theirs.
        if (found != state.connections.end()) (void)found->second.send(std::move(text));
    }
}

}  // namespace corvane::server::voice
