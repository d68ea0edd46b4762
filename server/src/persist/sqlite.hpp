#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "core/src/result.hpp"
#include "server/src/persist/io_error.hpp"

namespace corvane::server::persist {

using core::Err;
using core::Result;

// The database's own failure, with its extended code and the connection's message.
IoError sqlite_error(sqlite3* db, int rc);

// One owner per prepared statement; values are always bound, never spliced into SQL.
class Statement {
public:
    static Result<Statement, IoError> prepare(sqlite3* db, std::string_view sql);

    // Ids are u64 in memory and i64 in SQLite: the bits are kept, not the sign.
    Result<void, IoError> bind(int index, std::uint64_t value);
    // The text is not copied: it must stay alive until the statement is reset.
    Result<void, IoError> bind(int index, std::string_view text);

    Result<bool, IoError> step();  // true: a row is ready; false: done
    // Steps a statement that must not yield rows, then makes it ready for the next use.
    Result<void, IoError> run();
    void reset();

    // Column readers refuse a value of another storage class instead of converting it,
    // so a damaged row surfaces as an error rather than as a made-up value.
    Result<std::string_view, IoError> column_text(int index) const;
    Result<std::uint64_t, IoError> column_u64(int index) const;

    sqlite3_stmt* handle() const { return stmt_.get(); }

private:
    explicit Statement(sqlite3_stmt* raw) : stmt_(raw, &sqlite3_finalize) {}
    IoError error(int rc) const;

    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt_;
};

// An open connection with a small cache of prepared statements: the statements used per
// row are prepared once and reused, which is most of the cost of a small write.
class Database {
public:
    static constexpr std::size_t kStatementCacheSize = 16;

    // path is handed to SQLite as UTF-8; flags as for sqlite3_open_v2.
    static Result<Database, IoError> open(const std::string& path, int flags);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    sqlite3* handle() const { return db_.get(); }

    // Runs a text of one or more statements without parameters (schema, pragmas).
    Result<void, IoError> execute_batch(const std::string& sql);
    Result<Statement, IoError> prepare(std::string_view sql) { return Statement::prepare(handle(), sql); }
    // A statement from the cache, reset and with no bindings. The pointer stays valid
    // until the cache has to make room, i.e. at least until the next `cached` call.
    Result<Statement*, IoError> cached(std::string_view sql);
    // Finalizes the cached statements and closes the connection, reporting a close that
    // fails (a database that must be complete on disk, such as a migration's, needs to know).
    // The connection is gone afterwards either way.
    Result<void, IoError> close();

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    struct CacheEntry {
        std::string sql;
        std::unique_ptr<Statement> statement;
        std::uint64_t last_use = 0;
    };
    explicit Database(sqlite3* db) : db_(db) {}

    std::unique_ptr<sqlite3, Closer> db_;
    // Declared after db_ so its statements are finalized before the connection closes.
    std::vector<CacheEntry> cache_;
    std::uint64_t uses_ = 0;
};

// One transaction: begun DEFERRED, rolled back unless committed. A failed rollback is
// ignored because the error that made us roll back is the one worth reporting.
class Transaction {
public:
    static Result<Transaction, IoError> begin(Database& db);
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void, IoError> commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_;
};

}  // namespace corvane::server::persist
