#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/sha256.hpp"
#include "core/src/ids.hpp"

namespace corvane::core {

// Records kept beside the community for signing in, bot accounts and
// end-to-end encryption. Plain values like the community's records.

// The value of the accounts table under the login name.
struct Account {
    UserId user = 0;
    std::string password_hash;  // Argon2id, PHC string format

    bool operator==(const Account&) const = default;
};

// The value of the sessions table under the digest of the session token.
struct Session {
    Id id = 0;
    UserId user = 0;
    TimeMs created_ms = 0;

    bool operator==(const Session&) const = default;
};

struct BotStats {
    std::uint32_t connections_open = 0;
    std::uint64_t connections_total = 0;
    std::optional<TimeMs> last_connected_ms;
    std::optional<TimeMs> last_disconnected_ms;
    std::uint64_t messages_sent = 0;
    std::optional<TimeMs> last_message_ms;

    bool operator==(const BotStats&) const = default;
};

struct Bot {
    Id id = 0;
    std::string username;  // the login name reserved for the bot
    UserId created_by = 0;
    TimeMs created_ms = 0;
    std::optional<UserId> user;          // the bot's account once it registered with its token
    std::optional<TimeMs> registered_ms;  // when that happened
    BotStats stats;

    bool operator==(const Bot&) const = default;
};

struct Device {
    UserId user = 0;
    Bytes signature_key;  // opaque to the server
    TimeMs created_ms = 0;
    std::vector<Bytes> key_packages;  // in upload order

    bool operator==(const Device&) const = default;
};


// 64 lower-case hex digits, high digit first; ascending texts are ascending
// digests, which keeps the written tables in a stable order.
std::string encode_hash_hex(const Digest& digest);
// Exactly 64 hex digits of either case; anything else is no digest.
std::optional<Digest> decode_hash_hex(std::string_view text);

}  // namespace corvane::core
