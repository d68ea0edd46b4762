#include "server/src/persist/sections.hpp"

#include <map>

#include "core/src/accounts.hpp"
#include "core/src/forms/account_json.hpp"
#include "core/src/forms/community_json.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/json/json.hpp"

namespace corvane::server::persist {

std::string community_section(const core::Community& community) { return core::serialize_community(community); }
std::string message_text(const core::Message& message) { return core::serialize_message(message); }
std::string commit_entry_text(const core::CommitEntry& entry) { return core::serialize_commit_entry(entry); }

namespace {

// Digest-keyed tables are hash maps in memory; keyed by their hex text in an ordered map they
// come out in one order, which is also the order of the digest bytes.
template <class Table>
std::map<std::string, typename Table::mapped_type> by_hex_key(const Table& table) {
    std::map<std::string, typename Table::mapped_type> ordered;
    for (const auto& [digest, value] : table) ordered.emplace(core::encode_hash_hex(digest), value);
    return ordered;
}

}  // namespace

Sections server_data_sections(const ServerData& data) {
    Sections sections;
    sections.reserve(7);

    // The JSON engine writes hash maps in key order; std::string orders by unsigned bytes.
    sections.emplace_back("accounts", json::to_json(data.accounts));
    sections.emplace_back("sessions", json::to_json(by_hex_key(data.sessions)));
    sections.emplace_back("invite_codes", json::to_json(by_hex_key(data.invite_codes)));
    sections.emplace_back("server_password", json::to_json(data.server_password));

    // Live statistics stay in memory: a bot that merely connected must not rewrite the section.
    std::map<std::uint64_t, core::Bot> bots;
    for (const auto& [id, bot] : data.bots) {
        core::Bot stored = bot;
        stored.stats = core::BotStats{};
        bots.emplace(id, std::move(stored));
    }
    sections.emplace_back("bots", json::to_json(bots));

    sections.emplace_back("bot_tokens", json::to_json(by_hex_key(data.bot_tokens)));
    sections.emplace_back("devices", json::to_json(data.devices));
    return sections;
}

}  // namespace corvane::server::persist
