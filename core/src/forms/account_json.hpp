#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/accounts.hpp"
#include "core/src/json/json.hpp"

namespace corvane::core {

// "ungültiger Hash {}": a digest-table key that is not exactly 64 hex digits.
std::string invalid_hash_error(std::string_view key);

// Writes a table keyed by token digest (sessions, invitation codes, bot tokens) as one object
// whose keys are the digests' hex texts in ascending order, whatever order the table is held in:
// the store compares section digests and must see the same bytes for the same content.
template <class Map>
void write_digest_table(json::Writer& w, const Map& table) {
    std::vector<std::pair<std::string, const typename Map::mapped_type*>> entries;
    entries.reserve(table.size());
    for (const auto& [digest, value] : table) entries.emplace_back(encode_hash_hex(digest), &value);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.begin_object();
    for (const auto& [key, value] : entries) {
        w.key(key);
        json::write(w, *value);
    }
    w.end_object();
}

// Reads a digest-keyed table back; a key that is no digest fails with invalid_hash_error.
template <class Map>
bool read_digest_table(json::Reader& r, Map& table) {
    if (!r.begin_object(json::Expect{"a map"})) return false;
    bool ok = true;
    bool more = true;
    for (std::size_t i = 0; ok; ++i) {
        ok = r.next_entry(i, more);
        if (!ok || !more) break;
        std::string_view key;
        ok = r.key(key);
        if (!ok) break;
        const auto digest = decode_hash_hex(key);
        if (!digest) {
            ok = r.fail(invalid_hash_error(key));
            break;
        }
        typename Map::mapped_type value{};
        ok = json::read(r, value);
        if (ok) table.insert_or_assign(*digest, std::move(value));
    }
    return r.end_object(ok);
}

}  // namespace corvane::core

namespace corvane::json {

template <>
inline constexpr auto form<core::Account> = record<core::Account>(
    "Account", field("user", &core::Account::user), field("password_hash", &core::Account::password_hash));

template <>
inline constexpr auto form<core::Session> = record<core::Session>(
    "Session", field("id", &core::Session::id), field("user", &core::Session::user),
    field("created_ms", &core::Session::created_ms));

template <>
inline constexpr auto form<core::BotStats> = record<core::BotStats>(
    "BotStats", field("connections_open", &core::BotStats::connections_open),
    field("connections_total", &core::BotStats::connections_total),
    field("last_connected_ms", &core::BotStats::last_connected_ms),
    field("last_disconnected_ms", &core::BotStats::last_disconnected_ms),
    field("messages_sent", &core::BotStats::messages_sent),
    field("last_message_ms", &core::BotStats::last_message_ms));

template <>
inline constexpr auto form<core::Bot> = record<core::Bot>(
    "Bot", field("id", &core::Bot::id), field("username", &core::Bot::username),
    field("created_by", &core::Bot::created_by), field("created_ms", &core::Bot::created_ms),
    field("user", &core::Bot::user), field("registered_ms", &core::Bot::registered_ms),
    field("stats", &core::Bot::stats));

template <>
inline constexpr auto form<core::Device> = record<core::Device>(
    "Device", field("user", &core::Device::user), field("signature_key", &core::Device::signature_key, base64),
    field("created_ms", &core::Device::created_ms),
    field("key_packages", &core::Device::key_packages, list_of(base64)));

}  // namespace corvane::json
