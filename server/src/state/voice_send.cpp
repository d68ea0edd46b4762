#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/src/state/app_state.hpp"
#include "server/src/state/voice_json.hpp"

namespace corvane::server {

void AppState::send_voice(Addressed messages) {
    // Written before the registry is locked: every connection task waits on that lock.
    std::vector<std::pair<std::uint64_t, MessagePtr>> written;
    written.reserve(messages.size());
    for (const auto& [connection, message] : messages) written.emplace_back(connection, write_voice(message));
    std::scoped_lock lock{connections_mutex};
    for (std::size_t first = 0, end = 0; first < written.size(); first = end) {
        const std::uint64_t connection = written[first].first;
        end = first + 1;
        while (end < written.size() && written[end].first == connection) ++end;
        const auto found = connections.find(connection);
        // A connection that has gone, or whose queue is closed, misses the message; the
        // others still get theirs.
        if (found == connections.end()) continue;
        if (end - first == 1) {
            (void)found->second.send(std::move(written[first].second));
            continue;
        }
        // Only a hand-over gives one connection several messages in a row, out of the key
        // packages its room already holds. They reach the new leader whole, however many
        // members wait: a leader that keeps reading must not be closed for what the server gave
        // it at once. One that falls behind afterwards still is.
        std::vector<MessagePtr> run;
        run.reserve(end - first);
        for (std::size_t k = first; k < end; ++k) run.push_back(std::move(written[k].second));
        (void)found->second.send_burst(std::move(run));
    }
}

}  // namespace corvane::server
