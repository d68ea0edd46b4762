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

// Digest keys are written as lower-case hex, whose order is that of the digest bytes, so the
// digests' own order is the order the text needs.
template <class Entries>
std::string digest_keyed_sorted(const Entries& sorted) {
    std::string text;
    json::Writer w{text};
    w.begin_object();
    for (const auto& [digest, value] : sorted) {
        w.key(core::encode_hash_hex(digest));
        json::write(w, value);
    }
    w.end_object();
    return text;
}

template <class Value>
std::string digest_keyed(std::vector<std::pair<Sha256, Value>> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return digest_keyed_sorted(entries);
}

// User names in byte order, as the JSON engine writes any map keyed by text.
std::string name_keyed(const std::map<std::string, Account>& accounts) {
    std::string text;
    json::Writer w{text};
    w.begin_object();
    for (const auto& [name, account] : accounts) {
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

template <class Key, class Value, class Table>
void copy_whole(TableCopy<Key, Value>& copy, const Table& table) {
    copy.whole = true;
    if constexpr (requires { table.rows().bucket_count(); }) {
        copy_entries(copy.rows, table.rows());
    } else {
        copy.rows.clear();
        copy.rows.reserve(table.size());
        for (const auto& [key, value] : table) copy.rows.emplace_back(key, value);
    }
}

// The changed rows only, each copied once as it stands now: a device whose key packages were
// claimed a hundred times in a second is one copy, not a hundred.
template <class Key, class Value, class Table>
void take_changes(TableCopy<Key, Value>& copy, Table& table) {
    if (!table.noting()) return copy_whole(copy, table);
    auto changes = table.take_changes();
    if (changes.everything) return copy_whole(copy, table);
    std::sort(changes.keys.begin(), changes.keys.end());
    changes.keys.erase(std::unique(changes.keys.begin(), changes.keys.end()), changes.keys.end());
    copy.whole = false;
    copy.rows.clear();
    copy.rows.reserve(changes.keys.size());
    for (auto& key : changes.keys) {
        auto row = table.find(key);
        if (row == table.end()) {
            copy.rows.emplace_back(std::move(key), std::nullopt);
        } else {
            copy.rows.emplace_back(std::move(key), row->second);
        }
    }
}

template <class Key, class Value>
void apply_rows(std::map<Key, Value>& mirror, TableCopy<Key, Value>& copy) {
    if (copy.whole) mirror.clear();
    for (auto& [key, value] : copy.rows) {
        if (value) {
            mirror.insert_or_assign(std::move(key), std::move(*value));
        } else {
            mirror.erase(key);
        }
    }
    copy.rows.clear();
}

void copy_small_tables(const ServerData& data, ServerDataCopy& copy) {
    copy.server_password = data.server_password;
    copy_entries(copy.invite_codes, data.invite_codes);
    copy.bots = data.bots.rows();
    copy_entries(copy.bot_tokens, data.bot_tokens);
}

}  // namespace

ServerDataCopy::Sizes ServerDataCopy::sizes_of(const ServerData& data) {
    auto pending = [](const auto& table) { return table.noting() ? table.changes_pending() : table.size(); };
    return {pending(data.accounts), pending(data.sessions), data.invite_codes.size(), data.bot_tokens.size(),
            pending(data.devices)};
}

void ServerDataCopy::make_room(const Sizes& sizes) {
    make_room_for(accounts.rows, sizes.accounts);
    make_room_for(sessions.rows, sizes.sessions);
    make_room_for(invite_codes, sizes.invite_codes);
    make_room_for(bot_tokens, sizes.bot_tokens);
    make_room_for(devices.rows, sizes.devices);
}

void copy_server_data(const ServerData& data, ServerDataCopy& copy) {
    copy_small_tables(data, copy);
    copy_whole(copy.accounts, data.accounts);
    copy_whole(copy.sessions, data.sessions);
    copy_whole(copy.devices, data.devices);
}

void take_server_data(ServerData& data, ServerDataCopy& copy) {
    copy_small_tables(data, copy);
    take_changes(copy.accounts, data.accounts);
    take_changes(copy.sessions, data.sessions);
    take_changes(copy.devices, data.devices);
}

void update_mirror(ServerDataMirror& mirror, ServerDataCopy& copy) {
    apply_rows(mirror.accounts, copy.accounts);
    apply_rows(mirror.sessions, copy.sessions);
    apply_rows(mirror.devices, copy.devices);
}

Sections server_data_sections(ServerDataCopy data, ServerDataMirror& mirror) {
    update_mirror(mirror, data);
    Sections sections;
    sections.reserve(7);
    sections.emplace_back("accounts", name_keyed(mirror.accounts));
    sections.emplace_back("sessions", digest_keyed_sorted(mirror.sessions));
    sections.emplace_back("invite_codes", digest_keyed(std::move(data.invite_codes)));
    sections.emplace_back("server_password", json::to_json(data.server_password));

    // Live statistics stay in memory: a bot that merely connected must not rewrite the section.
    for (auto& [id, bot] : data.bots) bot.stats = core::BotStats{};
    sections.emplace_back("bots", json::to_json(data.bots));

    sections.emplace_back("bot_tokens", digest_keyed(std::move(data.bot_tokens)));
    sections.emplace_back("devices", json::to_json(mirror.devices));
    return sections;
}

Sections server_data_sections(const ServerData& data) {
    ServerDataCopy copy;
    copy_server_data(data, copy);
    ServerDataMirror mirror;
    return server_data_sections(std::move(copy), mirror);
}

}  // namespace corvane::server::persist
