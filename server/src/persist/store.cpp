#include "server/src/persist/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "server/src/net/private_files.hpp"

namespace corvane::server::persist {

const std::string_view kSchemaSql =
    "\n"
    "    CREATE TABLE sections (\n"
    "        name TEXT PRIMARY KEY,\n"
    "        data TEXT NOT NULL\n"
    "    ) WITHOUT ROWID;\n"
    "    CREATE TABLE messages (\n"
    "        channel INTEGER NOT NULL,\n"
    "        id INTEGER NOT NULL,\n"
    "        data TEXT NOT NULL,\n"
    "        PRIMARY KEY (channel, id)\n"
    "    ) WITHOUT ROWID;\n"
    "    CREATE TABLE commits (\n"
    "        conversation INTEGER NOT NULL,\n"
    "        pos INTEGER NOT NULL,\n"
    "        data TEXT NOT NULL,\n"
    "        PRIMARY KEY (conversation, pos)\n"
    "    ) WITHOUT ROWID;\n";

namespace {

constexpr std::string_view kUpsertSection =
    "INSERT INTO sections (name, data) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET data = excluded.data";
constexpr std::string_view kDeleteContainerMessages = "DELETE FROM messages WHERE channel = ?1";
constexpr std::string_view kDeleteCommits = "DELETE FROM commits WHERE conversation = ?1";
constexpr std::string_view kUpsertMessage = "INSERT OR REPLACE INTO messages (channel, id, data) VALUES (?1, ?2, ?3)";
constexpr std::string_view kDeleteMessage = "DELETE FROM messages WHERE channel = ?1 AND id = ?2";
constexpr std::string_view kInsertCommit = "INSERT INTO commits (conversation, pos, data) VALUES (?1, ?2, ?3)";

// Touching the file first gives a missing directory or a read-only file the operating
// system's own error, which says more than SQLite's "unable to open database file". It also
// decides the mode of a new database: SQLite would create it world-readable, and gives its
// -wal, -shm and journal files the mode of the database file.
Result<void, IoError> touch(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, net::kPrivateFileMode);
    if (fd < 0) return Err{IoError::from_system(std::error_code{errno, std::generic_category()})};
    ::close(fd);
    return {};
}

Result<void, IoError> run_query_with_row(Database& db, std::string_view sql) {
    auto statement = db.prepare(sql);
    if (!statement) return Err{std::move(statement).error()};
    auto row = statement->step();
    if (!row) return Err{std::move(row).error()};
    if (!row.value()) return Err{IoError::other("Abfrage lieferte keine Zeile: " + std::string{sql})};
    return {};
}

Result<std::uint32_t, IoError> read_user_version(Database& db) {
    auto statement = db.prepare("PRAGMA user_version");
    if (!statement) return Err{std::move(statement).error()};
    auto row = statement->step();
    if (!row) return Err{std::move(row).error()};
    if (!row.value()) return Err{IoError::other("Abfrage lieferte keine Zeile: PRAGMA user_version")};
    auto version = statement->column_u64(0);
    if (!version) return Err{std::move(version).error()};
    // user_version is a signed 32-bit field; a negative one comes back as a huge u64.
    if (version.value() > 0xffff'ffffu)
        return Err{IoError::other("user_version außerhalb des Bereichs: " +
                                  std::to_string(static_cast<std::int64_t>(version.value())))};
    return static_cast<std::uint32_t>(version.value());
}

Result<void, IoError> set_user_version(Database& db) {
    return db.execute_batch("PRAGMA user_version = " + std::to_string(kSchemaVersion));
}

}  // namespace

Result<Store, IoError> Store::open(const std::filesystem::path& path, bool wal) {
    const std::string utf8 = path.string();
    if (utf8.find('\0') != std::string::npos) return Err{IoError::other("Pfad enthält ein NUL-Zeichen")};
    if (auto touched = touch(path); !touched) return Err{std::move(touched).error()};

    // No connection mutex: the owner already serialises every use of the store.
    auto db = Database::open(utf8, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                       SQLITE_OPEN_NOMUTEX);
    if (!db) return Err{std::move(db).error()};
    sqlite3_extended_result_codes(db->handle(), 1);
    if (int rc = sqlite3_busy_timeout(db->handle(), 5000); rc != SQLITE_OK)
        return Err{sqlite_error(db->handle(), rc)};
    if (wal) {
        // The mode answered is not checked: a file system without shared memory keeps
        // the old journal, which is slower but still correct.
        if (auto ran = run_query_with_row(db.value(), "PRAGMA journal_mode = WAL"); !ran)
            return Err{std::move(ran).error()};
    }
    if (auto ran = db->execute_batch("PRAGMA synchronous = 'FULL'"); !ran) return Err{std::move(ran).error()};

    auto version = read_user_version(db.value());
    if (!version) return Err{std::move(version).error()};
    if (version.value() == 0) {
        if (auto created = db->execute_batch(std::string{kSchemaSql}); !created) return Err{std::move(created).error()};
        if (auto set = set_user_version(db.value()); !set) return Err{std::move(set).error()};
    } else if (version.value() != kSchemaVersion) {
        return Err{IoError::invalid_data(utf8 + ": Version " + std::to_string(version.value()) +
                                         " wird nicht unterstützt (erwartet " + std::to_string(kSchemaVersion) +
                                         ")")};
    }
    return Store{std::move(db).value()};
}

std::vector<ChangedSection> Store::changed_sections(
    const std::vector<std::pair<std::string, std::string>>& sections) const {
    std::vector<ChangedSection> changed;
    for (const auto& [name, text] : sections) {
        Sha256 digest = sha256(text);
        auto known = section_hashes_.find(name);
        if (known == section_hashes_.end() || known->second != digest) changed.push_back({name, text, digest});
    }
    return changed;
}

void Store::remember_section_hash(std::string_view name, const Sha256& digest) {
    section_hashes_.insert_or_assign(std::string{name}, digest);
}

namespace {

Result<void, IoError> bind_all(Statement&, int) { return {}; }

template <class Value, class... Rest>
Result<void, IoError> bind_all(Statement& statement, int index, const Value& value, const Rest&... rest) {
    if (auto bound = statement.bind(index, value); !bound) return bound;
    return bind_all(statement, index + 1, rest...);
}

// Runs a cached statement with the given values bound to ?1, ?2, ... in order.
template <class... Values>
Result<void, IoError> run_cached(Database& db, std::string_view sql, const Values&... values) {
    auto statement = db.cached(sql);
    if (!statement) return Err{std::move(statement).error()};
    if (auto bound = bind_all(*statement.value(), 1, values...); !bound) {
        statement.value()->reset();
        return bound;
    }
    return statement.value()->run();
}

// The deletes by container are rare (a channel or conversation removed), so they are
// prepared for each use and do not crowd the per-row statements out of the cache.
Result<void, IoError> run_once(Database& db, std::string_view sql, std::uint64_t container) {
    auto statement = db.prepare(sql);
    if (!statement) return Err{std::move(statement).error()};
    if (auto bound = statement->bind(1, container); !bound) return bound;
    return statement->run();
}

Result<void, IoError> write_rows(Database& db, const std::vector<ChangedSection>& changed, const WriteBatch& batch) {
    for (const auto& section : changed) {
        if (auto r = run_cached(db, kUpsertSection, section.name, section.text); !r) return r;
    }
    for (std::uint64_t container : batch.removed) {
        if (auto r = run_once(db, kDeleteContainerMessages, container); !r) return r;
        if (auto r = run_once(db, kDeleteCommits, container); !r) return r;
    }
    for (const auto& row : batch.messages) {
        auto r = row.data ? run_cached(db, kUpsertMessage, row.channel, row.id, std::string_view{*row.data})
                          : run_cached(db, kDeleteMessage, row.channel, row.id);
        if (!r) return r;
    }
    for (const auto& group : batch.commits) {
        if (auto r = run_once(db, kDeleteCommits, group.conversation); !r) return r;
        std::uint64_t pos = 0;
        for (const auto& entry : group.entries) {
            if (auto r = run_cached(db, kInsertCommit, group.conversation, pos++, std::string_view{entry}); !r) return r;
        }
    }
    return {};
}

}  // namespace

Result<void, IoError> Store::write(const WriteBatch& batch) {
    auto changed = changed_sections(batch.sections);
    if (changed.empty() && batch.removed.empty() && batch.messages.empty() && batch.commits.empty()) return {};

    auto transaction = Transaction::begin(db_);
    if (!transaction) return Err{std::move(transaction).error()};
    if (auto written = write_rows(db_, changed, batch); !written) return written;  // rolls back
    if (auto committed = transaction->commit(); !committed) return committed;

    // Only now does the file hold these texts; a failed write must not teach us otherwise.
    for (const auto& section : changed) remember_section_hash(section.name, section.digest);
    return {};
}

}  // namespace corvane::server::persist
