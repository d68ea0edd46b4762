/*
 * Reads stored rows back as raw text: the sections table into a name-to-text map, and the messages
 * and commits tables row by row through a caller's callback in a fixed order. Each reader prepares
 * its own uncached statement on the store's connection and steps it until no row remains. The
 * first error from preparing, stepping, reading a column or the callback becomes the result.
 * decode_hash_hex wraps the core decoder so that a bad digest becomes an invalid-data IoError.
 */
#include "server/src/persist/rows.hpp"

#include "core/src/accounts.hpp"

namespace corvane::server::persist {

Result<SectionMap, IoError> read_sections(Store& store) {
    // Prepared for this one read: keeping it cached would hold memory for the whole run.
    auto statement = store.connection().prepare("SELECT name, data FROM sections");
    if (!statement) return Err{std::move(statement).error()};
    SectionMap sections;
    for (;;) {
        auto row = statement->step();
        if (!row) return Err{std::move(row).error()};
        // step() yields false once SQLite reports that no rows remain, which ends the walk.
        if (!row.value()) break;
        auto name = statement->column_text(0);
        if (!name) return Err{std::move(name).error()};
        auto data = statement->column_text(1);
        if (!data) return Err{std::move(data).error()};
        // If a name comes twice, the later row replaces the earlier one.
        sections.insert_or_assign(std::string{name.value()}, std::string{data.value()});
    }
    return sections;
}

Result<void, IoError> for_each_message_text(Store& store, const MessageTextFn& row_fn) {
    auto statement = store.connection().prepare("SELECT data FROM messages ORDER BY channel, id");
    if (!statement) return Err{std::move(statement).error()};
    for (;;) {
        auto row = statement->step();
        if (!row) return Err{std::move(row).error()};
        // Running out of rows ends the walk with success; on an empty table the callback is never
        // called.
        if (!row.value()) return {};
        auto data = statement->column_text(0);
        if (!data) return Err{std::move(data).error()};
        // The callback's view points into the statement's column buffer, and the next step
        // invalidates that buffer.
        if (auto taken = row_fn(data.value()); !taken) return taken;
    }
}

Result<void, IoError> for_each_commit_text(Store& store, const CommitTextFn& row_fn) {
    auto statement = store.connection().prepare("SELECT conversation, data FROM commits ORDER BY conversation, pos");
    if (!statement) return Err{std::move(statement).error()};
    for (;;) {
        auto row = statement->step();
        if (!row) return Err{std::move(row).error()};
        if (!row.value()) return {};
        auto conversation = statement->column_u64(0);
        if (!conversation) return Err{std::move(conversation).error()};
        auto data = statement->column_text(1);
        if (!data) return Err{std::move(data).error()};
        if (auto taken = row_fn(conversation.value(), data.value()); !taken) return taken;
    }
}

Result<Sha256, IoError> decode_hash_hex(std::string_view text) {
    auto digest = core::decode_hash_hex(text);
    if (!digest) return Err{IoError::invalid_data("ungültiger Hash " + std::string{text})};
    return *digest;
}

}  // namespace corvane::server::persist
