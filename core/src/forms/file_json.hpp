/*
 * Declares the writers for the "file", "emoji" and "conversation" entries of an open event object,
 * and the JSON forms for file metadata, emojis, moderation actions and entries, and conversations.
 * Each form is a record whose keys are written in the order listed. Fields marked or_default may
 * be missing when read. Fields marked omit_if_absent are left out when written with no value.
 */
#pragma once

#include "core/src/json/json.hpp"
#include "core/src/records.hpp"

namespace corvane::core {

// Entries of an object being written: "file" (file_uploaded), "emoji" (emoji_created,
// emoji_updated), "conversation" (conversation_created).
void write_file(json::Writer& w, const FileMeta& file);
// Writes the "emoji" key followed by the whole Emoji record, so the caller must already have an
// object open.
void write_emoji(json::Writer& w, const Emoji& emoji);
void write_conversation(json::Writer& w, const Conversation& conversation);

}  // namespace corvane::core

namespace corvane::json {

// No field here is marked or_default, so a stored file record must carry all seven keys.
template <>
inline constexpr auto form<core::FileMeta> = record<core::FileMeta>(
    "FileMeta", field("id", &core::FileMeta::id), field("uploader", &core::FileMeta::uploader),
    field("name", &core::FileMeta::name), field("content_type", &core::FileMeta::content_type),
    field("size", &core::FileMeta::size), field("sha256", &core::FileMeta::sha256),
    field("created_ms", &core::FileMeta::created_ms));

template <>
inline constexpr auto form<core::Emoji> = record<core::Emoji>(
    "Emoji", field("id", &core::Emoji::id), field("name", &core::Emoji::name), field("file", &core::Emoji::file),
    field("animated", &core::Emoji::animated), field("creator", &core::Emoji::creator));

// Each ModerationAction value is written as one of these four names, and read back only from them.
template <>
inline constexpr auto form<core::ModerationAction> =
    unit_enum<core::ModerationAction>("kick", "disconnect", "ban", "unban");

// Unlike a ban's reason, an entry's reason is left out when there is none.
template <>
inline constexpr auto form<core::ModerationEntry> = record<core::ModerationEntry>(
    "ModerationEntry", field("action", &core::ModerationEntry::action), field("user", &core::ModerationEntry::user),
    field("username", &core::ModerationEntry::username), field("actor", &core::ModerationEntry::actor),
    field("reason", &core::ModerationEntry::reason).omit_if_absent().or_default(),
    field("created_ms", &core::ModerationEntry::created_ms));

// A conversation stored without "epoch" reads with the default epoch. Its title is written only
// when one is set.
template <>
inline constexpr auto form<core::Conversation> = record<core::Conversation>(
    "Conversation", field("id", &core::Conversation::id), field("members", &core::Conversation::members),
    field("title", &core::Conversation::title).omit_if_absent().or_default(),
    field("epoch", &core::Conversation::epoch).or_default());

}  // namespace corvane::json
