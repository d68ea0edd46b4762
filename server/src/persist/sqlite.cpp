/*
 * Wraps the SQLite C API in result-returning types. Database owns a connection and a small
 * least-recently-used cache of prepared statements. Statement owns one prepared statement and
 * offers binding, stepping and typed column reads. Transaction runs BEGIN DEFERRED and COMMIT
 * through that cache and rolls back on destruction if the transaction is still open. sqlite_error
 * turns every SQLite failure into an IoError and keeps the numeric code in sqlite_code.
 */
#include "server/src/persist/sqlite.hpp"

#include <algorithm>
#include <limits>

namespace corvane::server::persist {

IoError sqlite_error(sqlite3* db, int rc) {
    // The connection's message is more specific than the code's generic text, but only
    // when it still describes this code (a later call may have replaced it).
    const char* text = (db != nullptr && sqlite3_extended_errcode(db) == rc) ? sqlite3_errmsg(db)
                                                                              : sqlite3_errstr(rc);
    IoError error = IoError::other(std::string{text} + " (SQLite-Code " + std::to_string(rc) + ")");
    error.sqlite_code = rc;
    return error;
}

Result<Statement, IoError> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        // Finalizing a null statement does nothing in SQLite, so this cleanup holds whatever
        // prepare left behind.
        sqlite3_finalize(raw);
        return Err{sqlite_error(db, rc)};
    }
    // SQL made only of whitespace or comments prepares successfully but yields no statement; that
    // case is reported as an error.
    if (raw == nullptr) return Err{IoError::other("leere SQL-Anweisung")};
    return Statement{raw};
}

IoError Statement::error(int rc) const { return sqlite_error(sqlite3_db_handle(stmt_.get()), rc); }

Result<void, IoError> Database::close() {
    // Clearing the cache first drops the cached statements, because sqlite3_close returns
    // SQLITE_BUSY while statements remain unfinalized.
    cache_.clear();
    // The handle is released first so that the owning pointer never closes it a second time,
    // whatever happens below.
    sqlite3* db = db_.release();
    if (db == nullptr) return {};
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        IoError error = sqlite_error(db, rc);
        // Busy with statements we do not own: let SQLite close it once they are finalized.
        sqlite3_close_v2(db);
        return Err{std::move(error)};
    }
    return {};
}

Result<void, IoError> Statement::bind(int index, std::uint64_t value) {
    // Values above the signed 64-bit maximum are stored as negative numbers; for example, 2^63 is
    // stored as -2^63. column_u64 casts them back, so the bits survive the round trip.
    int rc = sqlite3_bind_int64(stmt_.get(), index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK) return Err{error(rc)};
    return {};
}

Result<void, IoError> Statement::bind(int index, std::string_view text) {
    // With SQLITE_STATIC, SQLite does not copy the text. The caller's buffer must therefore
    // outlive every step, until reset() clears the bindings.
    int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return Err{error(rc)};
    return {};
}

Result<bool, IoError> Statement::step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Err{error(rc)};
}

Result<void, IoError> Statement::run() {
    // The statement is reset even when the step failed, so a cached statement can be used again.
    auto stepped = step();
    reset();
    if (!stepped) return Err{std::move(stepped).error()};
    // run() is for statements that return no rows. A returned row counts as an error, and the
    // reset has already discarded it.
    if (stepped.value()) return Err{IoError::other("SQL-Anweisung lieferte unerwartet Zeilen")};
    return {};
}

void Statement::reset() {
    // The error of the last step was already reported by step(); reset only repeats it.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
}

Result<std::string_view, IoError> Statement::column_text(int index) const {
    // NULL, integer and blob columns are refused rather than coerced to text.
    if (sqlite3_column_type(stmt_.get(), index) != SQLITE_TEXT)
        return Err{IoError::other("Spalte " + std::to_string(index) + " ist kein Text")};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
    int size = sqlite3_column_bytes(stmt_.get(), index);
    // A null pointer for a column already known to be text signals an out-of-memory condition; the
    // connection's current code is reported.
    if (text == nullptr) return Err{error(sqlite3_errcode(sqlite3_db_handle(stmt_.get())))};
    // The view points into SQLite's buffer and stays valid only until the next step, reset or
    // finalize.
    return std::string_view{text, static_cast<std::size_t>(size)};
}

Result<std::uint64_t, IoError> Statement::column_u64(int index) const {
    if (sqlite3_column_type(stmt_.get(), index) != SQLITE_INTEGER)
        return Err{IoError::other("Spalte " + std::to_string(index) + " ist keine Ganzzahl")};
    return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_.get(), index));
}

Result<Database, IoError> Database::open(const std::string& path, int flags) {
    // An embedded NUL would cut the path short at c_str() and open a different file.
    if (path.find('\0') != std::string::npos)
        return Err{IoError::other("Pfad enthält ein NUL-Zeichen")};
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Database db{raw};  // closes the handle on every path below, also when the open failed
    if (rc != SQLITE_OK) return Err{sqlite_error(raw, rc)};
    return db;
}

Result<void, IoError> Database::execute_batch(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    IoError error = sqlite_error(handle(), rc);
    if (message != nullptr) {
        error.message = std::string{message} + " (SQLite-Code " + std::to_string(rc) + ")";
        sqlite3_free(message);
    }
    return Err{std::move(error)};
}

Result<Statement*, IoError> Database::cached(std::string_view sql) {
    // uses_ counts lookups and serves as the recency clock for eviction.
    ++uses_;
    auto hit = std::find_if(cache_.begin(), cache_.end(), [&](const CacheEntry& e) { return e.sql == sql; });
    if (hit != cache_.end()) {
        hit->last_use = uses_;
        // Reuse starts from a clean state: any pending row is dropped and all bindings are
        // cleared.
        hit->statement->reset();
        return hit->statement.get();
    }
    auto prepared = prepare(sql);
    if (!prepared) return Err{std::move(prepared).error()};
    // Eviction before the insert keeps the cache at kStatementCacheSize entries at most. A
    // Statement* handed out earlier becomes invalid once its entry is evicted, so it must not be
    // kept across another cached() call.
    if (cache_.size() >= kStatementCacheSize) {
        auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const CacheEntry& a, const CacheEntry& b) {
            return a.last_use < b.last_use;
        });
        cache_.erase(oldest);
    }
    cache_.push_back(CacheEntry{std::string{sql}, std::make_unique<Statement>(std::move(prepared).value()), uses_});
    return cache_.back().statement.get();
}

Result<Transaction, IoError> Transaction::begin(Database& db) {
    // DEFERRED takes no lock until the first read or write inside the transaction.
    auto begin = db.cached("BEGIN DEFERRED");
    if (!begin) return Err{std::move(begin).error()};
    if (auto ran = begin.value()->run(); !ran) return Err{std::move(ran).error()};
    return Transaction{&db};
}

Result<void, IoError> Transaction::commit() {
    auto commit = db_->cached("COMMIT");
    if (!commit) return Err{std::move(commit).error()};
    if (auto ran = commit.value()->run(); !ran) return Err{std::move(ran).error()};
    // Clearing db_ marks the transaction as finished so that the destructor does nothing. On
    // failure db_ stays set, and the destructor checks the connection.
    db_ = nullptr;
    return {};
}

Transaction::~Transaction() {
    // A failed COMMIT may or may not have ended the transaction; ask the connection.
    if (db_ != nullptr && sqlite3_get_autocommit(db_->handle()) == 0)
        sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace corvane::server::persist
