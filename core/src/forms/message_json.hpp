#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/emoji_key.hpp"
#include "core/src/json/json.hpp"
#include "core/src/message.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// The reader error for a reaction emoji that EmojiKey parsing refused; the reader adds the place.
std::string reaction_emoji_error();

// Whole texts: one row of the store's message or commit table, one element of an answer.
std::string serialize_message(const Message& message);
Result<Message, json::ReadError> deserialize_message(std::string_view text);
std::string serialize_commit_entry(const CommitEntry& entry);
Result<CommitEntry, json::ReadError> deserialize_commit_entry(std::string_view text);

// Entry "reactions" of an object being written.
void serialize_reactions(json::Writer& w, const std::vector<Reaction>& reactions);

// Entries of an object being written (message rows and the events that carry these keys). The
// list writers are called only with a list that is not empty: an empty list leaves its key out.
void write_message_body(json::Writer& w, const MessageBody& body);                 // "body"
void write_attachments(json::Writer& w, const std::vector<Attachment>& attachments);  // "attachments"
void write_reaction_emoji(json::Writer& w, const EmojiKey& emoji);                 // "emoji"
void write_device(json::Writer& w, DeviceId device);                                // "device"
void write_commit(json::Writer& w, const Bytes& commit);                            // "commit"
void write_welcome(json::Writer& w, const Bytes& welcome);                          // "welcome"
void write_added(json::Writer& w, const std::vector<DeviceId>& added);              // "added"

struct MessageBodyTags {
    using type = MessageBody;
    static constexpr std::string_view name = "MessageBody";
    static constexpr std::string_view tag = "kind";
    static constexpr std::string_view content = "data";
    static constexpr std::array<std::string_view, 2> variants{"plaintext", "mls_ciphertext"};

    static std::size_t variant_of(const MessageBody& body) { return body.index(); }
    static bool has_content(std::size_t) { return true; }
    static void write_content(json::Writer& w, const MessageBody& body) {
        if (const auto* text = std::get_if<Plaintext>(&body)) {
            w.string(text->text);
        } else {
            w.base64(std::get<MlsCiphertext>(body).data);
        }
    }
    static bool read_content(json::Reader& r, std::size_t variant, MessageBody& out) {
        if (variant == 0) return r.read_string(out.emplace<Plaintext>().text);
        return r.read_base64(out.emplace<MlsCiphertext>().data);
    }
    static void set_unit(std::size_t, MessageBody&) {}
};

}  // namespace corvane::core

namespace corvane::json {

template <>
struct Codec<core::EmojiKey> {
    static void write(Writer& w, const core::EmojiKey& key) { w.string(key.fmt()); }
    static bool read(Reader& r, core::EmojiKey& key);
};

template <>
inline constexpr auto form<core::MessageBody> = adjacently_tagged<core::MessageBodyTags>();

template <>
inline constexpr auto form<core::Attachment> = record<core::Attachment>(
    "Attachment", field("id", &core::Attachment::id), field("name", &core::Attachment::name),
    field("content_type", &core::Attachment::content_type), field("size", &core::Attachment::size));

template <>
inline constexpr auto form<core::Reaction> = record<core::Reaction>(
    "Reaction", field("emoji", &core::Reaction::emoji), field("users", &core::Reaction::users));

template <>
inline constexpr auto form<core::Message> = record<core::Message>(
    "Message", field("id", &core::Message::id), field("channel", &core::Message::channel),
    field("author", &core::Message::author), field("body", &core::Message::body),
    field("attachments", &core::Message::attachments).omit_if_empty().or_default(),
    field("timestamp_ms", &core::Message::timestamp_ms),
    field("mentions", &core::Message::mentions).omit_if_empty().or_default(),
    field("mention_everyone", &core::Message::mention_everyone).omit_if_false().or_default(),
    field("reactions", &core::Message::reactions).omit_if_empty().or_default());

template <>
inline constexpr auto form<core::CommitEntry> = record<core::CommitEntry>(
    "CommitEntry", field("epoch", &core::CommitEntry::epoch), field("sender", &core::CommitEntry::sender),
    field("device", &core::CommitEntry::device), field("commit", &core::CommitEntry::commit, base64),
    field("welcome", &core::CommitEntry::welcome, optional_of(base64)).omit_if_absent().or_default(),
    field("added", &core::CommitEntry::added).omit_if_empty().or_default());

}  // namespace corvane::json
