#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "server/src/state/app_state.hpp"
#include "server/src/state/voice_json.hpp"

namespace corvane::server {

void AppState::send_voice(Addressed messages) {
    if (!messages.empty()) {
        std::scoped_lock lock{voice_mutex};
        voice.post(std::move(messages));
    }
    flush_voice();
}

void AppState::flush_voice() {
    std::scoped_lock send_lock{voice_send_mutex};
    Addressed taken;
    {
        std::scoped_lock lock{voice_mutex};
        taken.swap(voice.outbox);
    }
    if (taken.empty()) return;
    // Written before the registry is locked: every connection task waits on that lock. A room's
    // own `add_member` is written already and only lent here, by the room's holding of it.
    using Loan = std::weak_ptr<const MessagePtr>;
    struct Written {
        std::uint64_t connection = 0;
        std::variant<MessagePtr, Loan> message;
    };
    std::vector<Written> written;
    written.reserve(taken.size());
    for (const auto& [connection, message] : taken) {
        if (is_room_add_member(message)) {
            written.push_back(Written{connection, std::get<VoiceMessage::AddMember>(message.value).key_package.loan()});
        } else {
            written.push_back(Written{connection, write_voice(message)});
        }
    }
    taken.clear();  // the room alone keeps what it lends

    std::scoped_lock lock{connections_mutex};
    for (std::size_t first = 0, end = 0; first < written.size(); first = end) {
        const std::uint64_t connection = written[first].connection;
        const bool lent = std::holds_alternative<Loan>(written[first].message);
        end = first + 1;
        while (end < written.size() && written[end].connection == connection &&
               std::holds_alternative<Loan>(written[end].message) == lent) {
            ++end;
        }
        const auto found = connections.find(connection);
        // A connection that has gone, or whose queue is closed, misses the message; the
        // others still get theirs.
        if (found == connections.end()) continue;
        if (!lent) {
            for (std::size_t k = first; k < end; ++k) {
                (void)found->second.send(std::move(std::get<MessagePtr>(written[k].message)));
            }
            continue;
        }
        // A hand-over reaches a new leader that keeps reading whole, however many members wait,
        // while one that does not read holds no more than its queue's limit of it. A member who
        // has left by the time its turn comes is skipped, even while another queue (the old
        // leader's) still holds the message.
        std::vector<net::Lent<MessagePtr>> run;
        run.reserve(end - first);
        for (std::size_t k = first; k < end; ++k) {
            run.emplace_back([loan = std::get<Loan>(written[k].message)]() -> std::optional<MessagePtr> {
                if (auto held = loan.lock()) return *held;
                return std::nullopt;
            });
        }
        (void)found->second.send_lent(std::move(run));
    }
}

}  // namespace corvane::server
