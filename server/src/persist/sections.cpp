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
    if (count == 0) return;  // a table that is not copied needs no room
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
// claimed a hundred times in a second is one copy, not a hundred. True when the table changed.
template <class Key, class Value, class Table>
bool take_changes(TableCopy<Key, Value>& copy, Table& table, bool whole) {
    if (!table.noting()) {
        const bool changed = table.take_changed();
        copy_whole(copy, table);
        return changed || whole;
    }
    // From here the notes are gone: the caller keeps the mirror marked stale until it has these rows.
    auto changes = table.take_changes();
    if (changes.everything || whole) {
        copy_whole(copy, table);
        return true;
    }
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
    return !copy.rows.empty();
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
    const auto& made = copy.sections;
    if (made.test(bit(DataSection::server_password))) copy.server_password = data.server_password;
    if (made.test(bit(DataSection::invite_codes))) copy_entries(copy.invite_codes, data.invite_codes.rows());
    if (made.test(bit(DataSection::bots))) copy.bots = data.bots.rows();
    if (made.test(bit(DataSection::bot_tokens))) copy_entries(copy.bot_tokens, data.bot_tokens.rows());
}

}  // namespace

ServerDataCopy::Sizes ServerDataCopy::sizes_of(const ServerData& data, DataSections owed, bool whole) {
    auto member = [&](const auto& table) {
        return table.noting() && !whole ? table.changes_pending() : table.size();
    };
    auto small = [&](const auto& table, DataSection section) {
        return table.changed() || owed.test(bit(section)) ? table.size() : 0;
    };
    return {member(data.accounts), member(data.sessions), small(data.invite_codes, DataSection::invite_codes),
            small(data.bot_tokens, DataSection::bot_tokens), member(data.devices)};
}

void ServerDataCopy::make_room(const Sizes& sizes) {
    make_room_for(accounts.rows, sizes.accounts);
    make_room_for(sessions.rows, sizes.sessions);
    make_room_for(invite_codes, sizes.invite_codes);
    make_room_for(bot_tokens, sizes.bot_tokens);
    make_room_for(devices.rows, sizes.devices);
}

void copy_server_data(const ServerData& data, ServerDataCopy& copy) {
    copy.sections = kAllDataSections;
    copy_small_tables(data, copy);
    copy_whole(copy.accounts, data.accounts);
    copy_whole(copy.sessions, data.sessions);
    copy_whole(copy.devices, data.devices);
}

void take_server_data(ServerData& data, ServerDataCopy& copy, DataSections owed, bool whole) {
    auto& made = copy.sections;
    made = owed;
    if (take_changes(copy.accounts, data.accounts, whole)) made.set(bit(DataSection::accounts));
    if (take_changes(copy.sessions, data.sessions, whole)) made.set(bit(DataSection::sessions));
    if (take_changes(copy.devices, data.devices, whole)) made.set(bit(DataSection::devices));
    if (data.server_password.take_changed()) made.set(bit(DataSection::server_password));
    if (data.invite_codes.take_changed()) made.set(bit(DataSection::invite_codes));
    // Bot statistics mark the bots too, though they never reach the text: they set no flag and go
    // along with the next save that writes the server data for another reason, as they always did.
    if (data.bots.take_changed()) made.set(bit(DataSection::bots));
    if (data.bot_tokens.take_changed()) made.set(bit(DataSection::bot_tokens));
    copy_small_tables(data, copy);
}

void update_mirror(ServerDataMirror& mirror, ServerDataCopy& copy) {
    apply_rows(mirror.accounts, copy.accounts);
    apply_rows(mirror.sessions, copy.sessions);
    apply_rows(mirror.devices, copy.devices);
}

Sections server_data_sections(ServerDataCopy data, const ServerDataMirror& mirror) {
    Sections sections;
    sections.reserve(data.sections.count());
    auto make = [&](DataSection section, auto&& text) {
        if (data.sections.test(bit(section))) sections.emplace_back(section_name(section), text());
    };
    make(DataSection::accounts, [&] { return name_keyed(mirror.accounts); });
    make(DataSection::sessions, [&] { return digest_keyed_sorted(mirror.sessions); });
    make(DataSection::invite_codes, [&] { return digest_keyed(std::move(data.invite_codes)); });
    make(DataSection::server_password, [&] { return json::to_json(data.server_password); });
    make(DataSection::bots, [&] {
        // Live statistics stay in memory: a bot that merely connected must not rewrite the section.
        for (auto& [id, bot] : data.bots) bot.stats = core::BotStats{};
        return json::to_json(data.bots);
    });
    make(DataSection::bot_tokens, [&] { return digest_keyed(std::move(data.bot_tokens)); });
    make(DataSection::devices, [&] { return json::to_json(mirror.devices); });
    return sections;
}

Sections server_data_sections(const ServerData& data) {
    ServerDataCopy copy;
    copy_server_data(data, copy);
    ServerDataMirror mirror;
    update_mirror(mirror, copy);
    return server_data_sections(std::move(copy), mirror);
}

}  // namespace corvane::server::persist
