#include "server/src/persist/sections.hpp"

#include <algorithm>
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

// Digest keys are written as lower-case hex, whose order is that of the digest bytes, so
// sorting the plain digests gives the order the text needs.
template <class Value>
std::string digest_keyed(std::vector<std::pair<Sha256, Value>> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    json::Writer w{text};
    w.begin_object();
    for (const auto& [digest, value] : entries) {
        w.key(core::encode_hash_hex(digest));
        json::write(w, value);
    }
    w.end_object();
    return text;
}

// User names in byte order, as the JSON engine writes any map keyed by text.
std::string name_keyed(std::vector<std::pair<std::string, Account>> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    json::Writer w{text};
    w.begin_object();
    for (const auto& [name, account] : entries) {
        w.key(name);
        json::write(w, account);
    }
    w.end_object();
    return text;
}

template <class Entry>
void make_room_for(std::vector<Entry>& entries, std::size_t count) {
    entries.resize(count + count / 8 + 64);
    entries.clear();  // keeps the written capacity
}

// One walk over the hash map's nodes: assigning from its iterators would walk them twice,
// once only to count, and each step is a cache miss.
template <class Entry, class Table>
void copy_entries(std::vector<Entry>& into, const Table& table) {
    into.clear();
    into.reserve(table.size());  // nothing to do when room was made
    // Bucket by bucket, with the nodes of a bucket further on already asked for: the misses
    // overlap instead of following one another down the node list.
    constexpr std::size_t kAhead = 8;
    const std::size_t buckets = table.bucket_count();
    for (std::size_t b = 0; b < buckets; ++b) {
        if (b + kAhead < buckets) {
            if (auto ahead = table.begin(b + kAhead); ahead != table.end(b + kAhead)) __builtin_prefetch(&*ahead);
        }
        for (auto it = table.begin(b); it != table.end(b); ++it) into.emplace_back(it->first, it->second);
    }
}

}  // namespace

ServerDataCopy::Sizes ServerDataCopy::sizes_of(const ServerData& data) {
    return {data.accounts.size(), data.sessions.size(), data.invite_codes.size(), data.bot_tokens.size()};
}

void ServerDataCopy::make_room(const Sizes& sizes) {
    make_room_for(accounts, sizes.accounts);
    make_room_for(sessions, sizes.sessions);
    make_room_for(invite_codes, sizes.invite_codes);
    make_room_for(bot_tokens, sizes.bot_tokens);
}

void copy_server_data(const ServerData& data, ServerDataCopy& copy) {
    copy.server_password = data.server_password;
    copy_entries(copy.accounts, data.accounts);
    copy_entries(copy.sessions, data.sessions);
    copy_entries(copy.invite_codes, data.invite_codes);
    copy.bots = data.bots;
    copy_entries(copy.bot_tokens, data.bot_tokens);
    copy.devices = data.devices;
}

ServerDataCopy copy_server_data(const ServerData& data) {
    ServerDataCopy copy;
    copy_server_data(data, copy);
    return copy;
}

Sections server_data_sections(ServerDataCopy data) {
    Sections sections;
    sections.reserve(7);
    sections.emplace_back("accounts", name_keyed(std::move(data.accounts)));
    sections.emplace_back("sessions", digest_keyed(std::move(data.sessions)));
    sections.emplace_back("invite_codes", digest_keyed(std::move(data.invite_codes)));
    sections.emplace_back("server_password", json::to_json(data.server_password));

    // Live statistics stay in memory: a bot that merely connected must not rewrite the section.
    for (auto& [id, bot] : data.bots) bot.stats = core::BotStats{};
    sections.emplace_back("bots", json::to_json(data.bots));

    sections.emplace_back("bot_tokens", digest_keyed(std::move(data.bot_tokens)));
    sections.emplace_back("devices", json::to_json(data.devices));
    return sections;
}

Sections server_data_sections(const ServerData& data) { return server_data_sections(copy_server_data(data)); }

}  // namespace corvane::server::persist
