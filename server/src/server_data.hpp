#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/accounts.hpp"
#include "core/src/ids.hpp"
#include "core/src/message.hpp"
#include "server/src/auth.hpp"
#include "server/src/join.hpp"
#include "server/src/records.hpp"
#include "server/src/seeded_hash.hpp"

// The records the shared state keeps beside the community, and the row writes a save owes the
// database: what the store reads and writes, apart from the state that guards them.
namespace corvane::server {

// Records beside the community. Guarded by the data mutex.
struct ServerData {
    std::optional<std::string> setup_token;      // memory only, while there is no owner
    std::optional<std::string> server_password;  // PHC text
    std::unordered_map<std::string, Account, SeededHash, std::equal_to<>> accounts;  // by user name
    std::unordered_map<Digest, Session, SeededHash> sessions;                        // by token digest
    std::unordered_map<Digest, core::InviteId, SeededHash> invite_codes;             // by code digest
    JoinFailures join_failures;                                                      // memory only
    std::unordered_map<Digest, std::uint64_t, SeededHash> bot_tokens;                // digest -> bot id
    std::map<core::Id, std::vector<core::Message>> messages;  // per container, ascending message id
    std::map<std::uint64_t, Bot> bots;
    std::map<core::DeviceId, Device> devices;
    std::map<core::ConversationId, std::deque<core::CommitEntry>> commits;  // oldest first, capped

    // Removes the bots registered as that user; unregistered bots stay.
    void drop_bot_of_user(core::UserId user);
    // True when a bot whose token was never redeemed holds exactly this name; a registered
    // bot's name is held by its account instead.
    bool bot_holds_username(std::string_view name) const;
};

// Row writes the next save owes the database. Guarded by the pending mutex.
struct PendingWrites {
    std::set<std::pair<core::Id, core::MessageId>> messages;  // (container, message)
    std::set<core::ConversationId> commits;
    std::set<core::Id> removed;  // containers whose rows all go

    // Puts back what a failed save took; entries added meanwhile stay, duplicates merge.
    void restore(PendingWrites taken);
    bool operator==(const PendingWrites&) const = default;
};

}  // namespace corvane::server
