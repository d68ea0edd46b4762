#include "server/src/persist/rows.hpp"

namespace corvane::server::persist {

Result<SectionMap, IoError> read_sections(Store& store) {
    // Prepared for this one read: keeping it cached would hold memory for the whole run.
    auto statement = store.connection().prepare("SELECT name, data FROM sections");
    if (!statement) return Err{std::move(statement).error()};
    SectionMap sections;
    for (;;) {
        auto row = statement->step();
        if (!row) return Err{std::move(row).error()};
        if (!row.value()) break;
        auto name = statement->column_text(0);
        if (!name) return Err{std::move(name).error()};
        auto data = statement->column_text(1);
        if (!data) return Err{std::move(data).error()};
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
        if (!row.value()) return {};
        auto data = statement->column_text(0);
        if (!data) return Err{std::move(data).error()};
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

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<Sha256, IoError> decode_hash_hex(std::string_view text) {
    auto invalid = [&] { return Err{IoError::invalid_data("ungültiger Hash " + std::string{text})}; };
    Sha256 digest{};
    if (text.size() != digest.size() * 2) return invalid();
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return invalid();
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

}  // namespace corvane::server::persist
