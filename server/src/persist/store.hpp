#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/sha256.hpp"
#include "core/src/result.hpp"
#include "server/src/persist/io_error.hpp"
#include "server/src/persist/sqlite.hpp"

namespace corvane::core {
struct Community;
}
namespace corvane::server {
struct ServerData;
}

namespace corvane::server::persist {

inline constexpr std::uint32_t kSchemaVersion = 3;

// Creates the three tables of a new database. Kept byte for byte as first shipped, so a
// database created by any build looks the same to the sqlite3 shell.
extern const std::string_view kSchemaSql;

using Sha256 = core::Digest;
using core::sha256;

// One change of table `messages`: with data the row is inserted or replaced, without it
// the row is deleted (deleting a row that is not there is no error).
struct MessageRow {
    std::uint64_t channel = 0;  // the channel or conversation holding the message
    std::uint64_t id = 0;
    std::optional<std::string> data;
};

// The whole commit log of one conversation, in log order; it replaces the stored one,
// and an empty list leaves the conversation without rows.
struct CommitGroup {
    std::uint64_t conversation = 0;
    std::vector<std::string> entries;
};

// One unit of writing, applied in one transaction in this field order.
struct WriteBatch {
    std::vector<std::pair<std::string, std::string>> sections;  // (name, JSON text), in write order
    std::vector<std::uint64_t> removed;  // containers whose message and commit rows all go
    std::vector<MessageRow> messages;
    std::vector<CommitGroup> commits;

    // Everything: all ten sections, every stored message and every commit log. Written for a
    // new instance, whose database holds nothing yet.
    static WriteBatch full(std::uint64_t next_id, std::uint64_t next_seq, const core::Community& community,
                           const ServerData& data);
};

struct ChangedSection {
    std::string_view name;
    std::string_view text;
    Sha256 digest;
};

// The open state database. Not thread-safe: the owner serialises all use (the shared
// state keeps it under its own mutex).
class Store {
public:
    // Opens or creates the database at path; `wal` selects write-ahead journaling.
    static Result<Store, IoError> open(const std::filesystem::path& path, bool wal);

    // Writes the batch in one transaction. Sections whose text is unchanged since the
    // last successful write or load are skipped; a batch with nothing left to do touches
    // nothing. On failure the transaction is rolled back and nothing is remembered, so
    // the same batch can simply be written again.
    Result<void, IoError> write(const WriteBatch& batch);

    // The sections of `sections` that differ from what the file is known to hold.
    std::vector<ChangedSection> changed_sections(const std::vector<std::pair<std::string, std::string>>& sections) const;
    void remember_section_hash(std::string_view name, const Sha256& digest);
    bool remembers_section(std::string_view name) const { return section_hashes_.contains(std::string{name}); }
    std::size_t remembered_sections() const { return section_hashes_.size(); }

    // Closes the database; the store is unusable afterwards.
    Result<void, IoError> close() { return db_.close(); }

    // The loader and the migration run their own statements on the connection.
    Database& connection() { return db_; }

private:
    explicit Store(Database db) : db_(std::move(db)) {}

    Database db_;
    std::unordered_map<std::string, Sha256> section_hashes_;
};

}  // namespace corvane::server::persist
