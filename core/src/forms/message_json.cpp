/*
 * Reads reaction emoji keys by parsing their string form. Builds the reader error for a refused
 * emoji. Wraps whole message and commit-entry texts, and the keyed entries of event objects,
 * around the forms declared with them.
 */
#include "core/src/forms/message_json.hpp"

#include "core/src/emoji_key_parse.hpp"

namespace corvane::json {

// Reads a JSON string first, so a non-string fails with the reader's own error. A string that
// parse_emoji_key refuses then fails with reaction_emoji_error.
bool Codec<core::EmojiKey>::read(Reader& r, core::EmojiKey& key) {
    std::string_view text;
    if (!r.read_str(text)) return false;
    auto parsed = core::parse_emoji_key(text);
    if (!parsed) return r.fail(core::reaction_emoji_error());
    key = std::move(*parsed);
    return true;
}

}  // namespace corvane::json

namespace corvane::core {

std::string reaction_emoji_error() { return "kein gültiges Emoji"; }

std::string serialize_message(const Message& message) { return json::to_json(message); }

Result<Message, json::ReadError> deserialize_message(std::string_view text) { return json::read_json<Message>(text); }

std::string serialize_commit_entry(const CommitEntry& entry) { return json::to_json(entry); }

Result<CommitEntry, json::ReadError> deserialize_commit_entry(std::string_view text) {
    return json::read_json<CommitEntry>(text);
}

// Unlike the Message record, this writes the key even for an empty list.
void serialize_reactions(json::Writer& w, const std::vector<Reaction>& reactions) {
    w.key("reactions");
    json::write(w, reactions);
}

void write_message_body(json::Writer& w, const MessageBody& body) {
    w.key("body");
    json::write(w, body);
}

void write_attachments(json::Writer& w, const std::vector<Attachment>& attachments) {
    w.key("attachments");
    json::write(w, attachments);
}

void write_reaction_emoji(json::Writer& w, const EmojiKey& emoji) {
    w.key("emoji");
    json::write(w, emoji);
}

// The device id is written as a bare number, with no form.
void write_device(json::Writer& w, DeviceId device) {
    w.key("device");
    w.number(device);
}

// Commit and welcome bytes go through the base64 field helper, matching the base64 forms that
// CommitEntry uses for the same keys.
void write_commit(json::Writer& w, const Bytes& commit) { json::write_base64_field(w, "commit", commit); }

void write_welcome(json::Writer& w, const Bytes& welcome) { json::write_base64_field(w, "welcome", welcome); }

void write_added(json::Writer& w, const std::vector<DeviceId>& added) {
    w.key("added");
    json::write(w, added);
}

}  // namespace corvane::core
