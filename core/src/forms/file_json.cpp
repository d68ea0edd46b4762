/*
 * Writes a file, emoji or conversation as one keyed entry of an object that is already open, using
 * each type's form.
 */
#include "core/src/forms/file_json.hpp"

namespace corvane::core {

void write_file(json::Writer& w, const FileMeta& file) {
    w.key("file");
    json::write(w, file);
}

void write_emoji(json::Writer& w, const Emoji& emoji) {
    w.key("emoji");
    json::write(w, emoji);
}

void write_conversation(json::Writer& w, const Conversation& conversation) {
    w.key("conversation");
    json::write(w, conversation);
}

}  // namespace corvane::core
