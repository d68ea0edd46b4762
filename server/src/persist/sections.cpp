#include "server/src/persist/sections.hpp"

#include <map>

#include "core/src/accounts.hpp"
#include "core/src/forms/account_json.hpp"
#include "core/src/forms/community_json.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/json/json.hpp"
#include "server/src/persist/record_forms.hpp"

namespace corvane::server::persist {

std::string community_section(const core::Community& community) { return core::serialize_community(community); }
std::string message_text(const core::Message& message) { return core::serialize_message(message); }
std::string commit_entry_text(const core::CommitEntry& entry) { return core::serialize_commit_entry(entry); }

namespace {

// Digest-keyed tables are hash maps in memory; keyed by their hex text in an ordered map they
// come out in one order, which is also the order of the digest bytes.
template <class Table, class Convert>
auto by_hex_key(const Table& table, Convert convert) {
    std::map<std::string, decltype(convert(table.begin()->second))> ordered;
    for (const auto& [digest, value] : table) ordered.emplace(core::encode_hash_hex(digest), convert(value));
    return ordered;
}

}  // namespace

Sections server_data_sections(const ServerData& data) {
    Sections sections;
    sections.reserve(7);

    std::map<std::string, core::Account> accounts;  // std::string orders by bytes, as unsigned
    for (const auto& [name, account] : data.accounts) accounts.emplace(name, to_form(account));
    sections.emplace_back("accounts", json::to_json(accounts));

    sections.emplace_back("sessions", json::to_json(by_hex_key(data.sessions, [](const Session& s) {
                              return to_form(s);
                          })));
    sections.emplace_back("invite_codes", json::to_json(by_hex_key(data.invite_codes, [](std::uint64_t id) {
                              return id;
                          })));
    sections.emplace_back("server_password", json::to_json(data.server_password));

    // Live statistics stay in memory: a bot that merely connected must not rewrite the section.
    std::map<std::uint64_t, core::Bot> bots;
    for (const auto& [id, bot] : data.bots) {
        core::Bot stored = to_form(bot);
        stored.stats = core::BotStats{};
        bots.emplace(id, std::move(stored));
    }
    sections.emplace_back("bots", json::to_json(bots));

    sections.emplace_back("bot_tokens", json::to_json(by_hex_key(data.bot_tokens, [](std::uint64_t id) {
                              return id;
                          })));

    std::map<std::uint64_t, core::Device> devices;
    for (const auto& [id, device] : data.devices) devices.emplace(id, to_form(device));
    sections.emplace_back("devices", json::to_json(devices));
    return sections;
}

}  // namespace corvane::server::persist
