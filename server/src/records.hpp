#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/ids.hpp"

// Records that live beside the community in the server data: sign-in, bots and encryption devices.
namespace corvane::server {

struct Account {
    core::UserId user = 0;
    std::string password_hash;  // Argon2id PHC text
    bool operator==(const Account&) const = default;
};

struct Session {
    std::uint64_t id = 0;
    core::UserId user = 0;
    core::TimeMs created_ms = 0;
    bool operator==(const Session&) const = default;
};

struct BotStats {
    std::uint32_t connections_open = 0;
    std::uint64_t connections_total = 0;
    std::optional<core::TimeMs> last_connected_ms;
    std::optional<core::TimeMs> last_disconnected_ms;
    std::uint64_t messages_sent = 0;
    std::optional<core::TimeMs> last_message_ms;
    bool operator==(const BotStats&) const = default;
};

struct Bot {
    std::uint64_t id = 0;
    std::string username;
    core::UserId created_by = 0;
    core::TimeMs created_ms = 0;
    std::optional<core::UserId> user;  // the account made when the bot's token was redeemed
    std::optional<core::TimeMs> registered_ms;
    BotStats stats;
    bool operator==(const Bot&) const = default;
};

struct Device {
    core::UserId user = 0;
    core::Bytes signature_key;
    core::TimeMs created_ms = 0;
    std::vector<core::Bytes> key_packages;  // queue order, oldest first
    bool operator==(const Device&) const = default;
};

}  // namespace corvane::server
