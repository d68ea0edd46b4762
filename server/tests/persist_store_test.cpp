/*
 * Tests the persistence store against real SQLite files in a temporary directory, covering opening
 * and schema checks, batched writes, rollback on failure, the statement cache and hash-hex
 * decoding. Helpers open a store, run raw SQL, and take whole-table snapshots with plain queries,
 * so the checks do not depend on the store's own readers. Most tests write a WriteBatch of
 * sections, removed conversations, messages and commit logs. They then compare snapshots or count
 * executed statements with statements_run. Each newly opened store starts with no remembered
 * section digests, so several tests reopen the same file to get a store that knows nothing yet.
 */
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/persist/rows.hpp"
#include "server/src/persist/store.hpp"
#include "server/tests/statement_count.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server::persist {
namespace {

using testing::TempDir;

// Opens in WAL mode unless told otherwise. A failed open is recorded with the store's error
// message through a non-fatal EXPECT, because ASSERT cannot be used in a helper that returns a
// value.
Store open_store(const std::filesystem::path& path, bool wal = true) {
    auto store = Store::open(path, wal);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message);
    return std::move(store).value();
}

std::string query_text(Store& store, std::string_view sql) {
    auto statement = store.connection().prepare(sql);
    EXPECT_TRUE(statement.has_value());
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && row.value()) << sql;
    const auto* text = sqlite3_column_text(statement->handle(), 0);
    return text == nullptr ? std::string{} : std::string{reinterpret_cast<const char*>(text)};
}

// ASSERT here only leaves this helper, not the calling test, but the failure and the SQLite
// message are still recorded.
void execute(Store& store, const std::string& sql) {
    auto ran = store.connection().execute_batch(sql);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
}

// What the file holds, read with plain SQL so the store's own readers are not trusted.
struct Contents {
    // Section name mapped to its stored text; the map keeps names ordered.
    std::map<std::string, std::string> sections;
    // Ordered by channel then id in the query, so the comparison does not depend on the order in
    // which rows were inserted.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> messages;  // channel, id, data
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> commits;   // conversation, pos, data
    // Defaulted equality lets a whole-file snapshot be compared in one EXPECT_EQ, for example
    // before and after a failed write.
    bool operator==(const Contents&) const = default;
};

Contents read_contents(Store& store) {
    Contents contents;
    // Prepares the query, steps until step reports no further row, and passes each row to take. An
    // ASSERT failure leaves only this lambda, so that table simply stays empty in the snapshot.
    auto rows = [&](std::string_view sql, auto&& take) {
        auto statement = store.connection().prepare(sql);
        ASSERT_TRUE(statement.has_value());
        while (true) {
            auto row = statement->step();
            ASSERT_TRUE(row.has_value());
            if (!row.value()) break;
            take(*statement);
        }
    };
    auto text = [](Statement& s, int i) { return std::string{s.column_text(i).value()}; };
    rows("SELECT name, data FROM sections", [&](Statement& s) { contents.sections[text(s, 0)] = text(s, 1); });
    rows("SELECT channel, id, data FROM messages ORDER BY channel, id", [&](Statement& s) {
        contents.messages.emplace_back(s.column_u64(0).value(), s.column_u64(1).value(), text(s, 2));
    });
    rows("SELECT conversation, pos, data FROM commits ORDER BY conversation, pos", [&](Statement& s) {
        contents.commits.emplace_back(s.column_u64(0).value(), s.column_u64(1).value(), text(s, 2));
    });
    return contents;
}

using testing::statements_run;

// The sections include non-ASCII text and escaped quotes to check that bytes survive unchanged.
// The messages span two channels. The one commit log for conversation 20 has two entries, which
// become rows at pos 0 and 1.
WriteBatch sample_batch() {
    WriteBatch batch;
    batch.sections = {{"next_id", "42"}, {"next_seq", "7"}, {"community", R"({"name":"Grüne \"Ecke\""})"}};
    batch.messages = {{10, 11, std::string{R"({"id":11,"channel":10})"}},
                      {10, 12, std::string{R"({"id":12,"channel":10})"}},
                      {20, 21, std::string{R"({"id":21,"channel":20})"}}};
    batch.commits = {{20, {R"({"epoch":1})", R"({"epoch":2})"}}};
    return batch;
}

TEST(StoreOpen, NewFileGetsTheSchemaAndAConfiguredConnection) {
    EXPECT_EQ(kSchemaSql.size(), 467u);  // a stray or missing blank would change the stored schema

    TempDir dir;
    Store store = open_store(dir / "state.db");
    // Version 3 is the only version that open accepts, as RefusesOtherSchemaVersions shows.
    EXPECT_EQ(query_text(store, "PRAGMA user_version"), "3");
    EXPECT_EQ(query_text(store, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(store, "PRAGMA synchronous"), "2");  // FULL
    EXPECT_EQ(query_text(store, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(query_text(store, "SELECT group_concat(name, ',') FROM "
                                "(SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"),
              "commits,messages,sections");
    // WITHOUT ROWID: the table has no hidden rowid column to select.
    EXPECT_FALSE(store.connection().prepare("SELECT rowid FROM messages").has_value());
    // A new store has remembered no section digests yet.
    EXPECT_EQ(store.remembered_sections(), 0u);

    // With wal=false the connection keeps SQLite's default rollback journal, so journal_mode reads
    // "delete".
    Store rollback_journal = open_store(dir / "plain.db", /*wal=*/false);
    EXPECT_EQ(query_text(rollback_journal, "PRAGMA journal_mode"), "delete");
}

TEST(StoreOpen, ReopeningKeepsTheContents) {
    TempDir dir;
    {
        Store store = open_store(dir / "state.db");
        ASSERT_TRUE(store.write(sample_batch()).has_value());
    }
    Store again = open_store(dir / "state.db");
    EXPECT_EQ(read_contents(again).sections.at("next_id"), "42");
}

TEST(StoreOpen, RefusesOtherSchemaVersions) {
    // Both older and newer versions are refused, not only the next one.
    for (int version : {1, 2, 4, 300}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const auto path = dir / "state.db";
        {
            // Builds a correct file and then overwrites only user_version, so the version is the
            // only thing that differs.
            Store store = open_store(path);
            execute(store, "PRAGMA user_version = " + std::to_string(version));
        }
        auto refused = Store::open(path, true);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data);
        // The message names the file path, the version found and the expected version 3.
        EXPECT_EQ(refused.error().message,
                  path.string() + ": Version " + std::to_string(version) + " wird nicht unterstützt (erwartet 3)");
    }
}

TEST(StoreOpen, FailuresBeforeAndDuringTheSchema) {
    TempDir dir;
    // The parent directories do not exist, so open reports not_found rather than creating them.
    auto missing = Store::open(dir / "no" / "such" / "state.db", true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);

    // Version 0 but a table already there: the schema batch fails instead of mixing in.
    {
        // Uses a raw Database rather than Store, so user_version stays 0 while a messages table
        // already exists.
        auto db = Database::open((dir / "odd.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(db->execute_batch("CREATE TABLE messages (x)").has_value());
    }
    auto clash = Store::open(dir / "odd.db", true);
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().kind, IoErrorKind::other);
    // sqlite_code carries the underlying SQLite result code for failures of kind other.
    EXPECT_NE(clash.error().sqlite_code, 0);

    auto not_a_database = dir / "text.db";
    { std::ofstream{not_a_database} << "this is not a database file, just some text of decent length......"; }
    auto garbage = Store::open(not_a_database, true);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().kind, IoErrorKind::other);
}

TEST(StoreWrite, WritesSectionsAndRowsByteForByte) {
    TempDir dir;
    const WriteBatch batch = sample_batch();
    {
        Store store = open_store(dir / "state.db");
        // The write goes through one store and the checks go through a reopened one, so they read
        // what actually reached the file.
        ASSERT_TRUE(store.write(batch).has_value());
    }
    Store store = open_store(dir / "state.db");
    Contents expected;
    for (const auto& [name, text] : batch.sections) expected.sections[name] = text;
    expected.messages = {{10, 11, *batch.messages[0].data}, {10, 12, *batch.messages[1].data},
                         {20, 21, *batch.messages[2].data}};
    // Commit entries are stored at pos 0, 1, … by their index within the log.
    expected.commits = {{20, 0, batch.commits[0].entries[0]}, {20, 1, batch.commits[0].entries[1]}};
    EXPECT_EQ(read_contents(store), expected);

    // The readers used at start-up see the same texts, in key order.
    auto sections = read_sections(store);
    ASSERT_TRUE(sections.has_value());
    EXPECT_EQ(sections->at("community"), batch.sections[2].second);
    std::vector<std::string> messages;
    // The callback returns a Result; returning an empty one continues the walk.
    ASSERT_TRUE(for_each_message_text(store, [&](std::string_view data) -> Result<void, IoError> {
                    messages.emplace_back(data);
                    return {};
                }).has_value());
    EXPECT_EQ(messages, (std::vector<std::string>{*batch.messages[0].data, *batch.messages[1].data,
                                                  *batch.messages[2].data}));
}

TEST(StoreWrite, IdsKeepTheirBitsAndRowsArriveInKeyOrder) {
    TempDir dir;
    Store store = open_store(dir / "state.db");
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    WriteBatch batch;
    // Written out of order: the readers, not the writer, give the order.
    batch.messages = {{9, 3, std::string{"c"}}, {9, 1, std::string{"a"}}, {9, 2, std::string{"b"}}};
    batch.commits = {{kMax, {"m0"}}, {5, {"x0", "x1"}}};
    ASSERT_TRUE(store.write(batch).has_value());

    std::string messages;
    ASSERT_TRUE(for_each_message_text(store, [&](std::string_view data) -> Result<void, IoError> {
                    messages += data;
                    return {};
                }).has_value());
    EXPECT_EQ(messages, "abc");

    std::vector<std::pair<std::uint64_t, std::string>> commits;
    ASSERT_TRUE(for_each_commit_text(store, [&](std::uint64_t conversation, std::string_view data)
                                                -> Result<void, IoError> {
                    commits.emplace_back(conversation, data);
                    return {};
                }).has_value());
    // The largest id is stored as -1, so it sorts first; its bits come back unchanged.
    EXPECT_EQ(commits, (std::vector<std::pair<std::uint64_t, std::string>>{{kMax, "m0"}, {5, "x0"}, {5, "x1"}}));

    // A reader's error stops the walk at once and is handed back.
    int seen = 0;
    auto stopped = for_each_message_text(store, [&](std::string_view) -> Result<void, IoError> {
        ++seen;
        // Fails on the very first row; seen stays 1 although three rows exist.
        return Err{IoError::invalid_data("kaputt")};
    });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message, "kaputt");
    EXPECT_EQ(seen, 1);
}

TEST(StoreWrite, SkipsSectionsWhoseTextIsUnchanged) {
    TempDir dir;
    Store store = open_store(dir / "state.db");
    WriteBatch batch = sample_batch();
    ASSERT_TRUE(store.write(batch).has_value());
    // One remembered digest for each of the three written sections.
    EXPECT_EQ(store.remembered_sections(), 3u);

    // Nothing new: no statement at all, not even an empty transaction.
    WriteBatch same{batch.sections, {}, {}, {}};
    // statements_run counts the statements executed during the lambda. Zero shows the store
    // compared digests and skipped the write without opening a transaction.
    EXPECT_EQ(statements_run(store, [&] { ASSERT_TRUE(store.write(same).has_value()); }), 0);
    EXPECT_EQ(statements_run(store, [&] { ASSERT_TRUE(store.write(WriteBatch{}).has_value()); }), 0);

    // Mark the stored rows behind the store's back: only the changed section is rewritten.
    execute(store, "UPDATE sections SET data = 'marker'");
    // Only next_id changes, so only next_id loses its marker.
    same.sections[0].second = "43";
    ASSERT_TRUE(store.write(same).has_value());
    auto contents = read_contents(store);
    EXPECT_EQ(contents.sections.at("next_id"), "43");
    EXPECT_EQ(contents.sections.at("next_seq"), "marker");
    EXPECT_EQ(contents.sections.at("community"), "marker");

    // A store that knows nothing yet (a new file, or a fresh open) writes every section.
    Store fresh = open_store(dir / "state.db");
    // The reopened store has no digests, so it rewrites all three sections and community gets its
    // original text back.
    ASSERT_TRUE(fresh.write(same).has_value());
    EXPECT_EQ(read_contents(fresh).sections.at("community"), batch.sections[2].second);

    // What the loader accepted counts as known too.
    Store loaded = open_store(dir / "state.db");
    // Seeds the digest as the loader would, as sha256 of the text. The write then skips community,
    // which is shown by the marker surviving.
    loaded.remember_section_hash("community", sha256(batch.sections[2].second));
    execute(loaded, "UPDATE sections SET data = 'marker' WHERE name = 'community'");
    ASSERT_TRUE(loaded.write(same).has_value());
    EXPECT_EQ(read_contents(loaded).sections.at("community"), "marker");
}

TEST(StoreWrite, RowChangesDeletesAndRemovedContainers) {
    TempDir dir;
    Store store = open_store(dir / "state.db");
    WriteBatch first;
    first.messages = {{1, 100, std::string{"m1"}}, {1, 101, std::string{"m2"}}, {2, 200, std::string{"n1"}},
                      {3, 300, std::string{"o1"}}};
    first.commits = {{2, {"c0", "c1", "c2"}}, {3, {"d0"}}, {4, {"e0"}}};
    ASSERT_TRUE(store.write(first).has_value());

    WriteBatch second;
    second.removed = {2};  // a conversation deleted: its messages and its commit log go
    second.messages = {
        {1, 100, std::string{"m1 edited"}},
        {1, 101, std::nullopt},  // deleted message
        {1, 999, std::nullopt},  // created and deleted between two saves: no such row, no error
    };
    second.commits = {{3, {"d0", "d1"}}, {4, {}}};  // a log replaced whole; an empty log leaves no rows
    ASSERT_TRUE(store.write(second).has_value());

    Contents expected;
    // Channel 2's message and message 101 are gone. Conversation 4 had an empty log, so it keeps
    // no commit rows.
    expected.messages = {{1, 100, "m1 edited"}, {3, 300, "o1"}};
    expected.commits = {{3, 0, "d0"}, {3, 1, "d1"}};
    EXPECT_EQ(read_contents(store), expected);

    // A shorter log replaces a longer one without leaving its tail behind.
    WriteBatch shorter;
    shorter.commits = {{3, {"only"}}};
    ASSERT_TRUE(store.write(shorter).has_value());
    // The old pos 1 row "d1" is gone; only pos 0 remains.
    EXPECT_EQ(read_contents(store).commits, (decltype(expected.commits){{3, 0, "only"}}));
}

TEST(StoreWrite, AFailedWriteChangesNothingAndIsRetriedWhole) {
    TempDir dir;
    Store store = open_store(dir / "state.db");
    ASSERT_TRUE(store.write(sample_batch()).has_value());
    const Contents before = read_contents(store);

    // Cap the file at its current size: the next write that needs a page fails, mid-batch.
    const std::string pages = query_text(store, "PRAGMA page_count");
    execute(store, "PRAGMA max_page_count = " + pages);
    WriteBatch batch;
    batch.sections = {{"next_id", "43"}, {"community", "changed"}};
    // A 64 KiB message needs new pages, so the write fails once the file cannot grow.
    batch.messages = {{10, 13, std::string(64 * 1024, 'x')}};
    auto failed = store.write(batch);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, IoErrorKind::other);
    // Masking with 0xff takes the primary result code out of a possibly extended code.
    EXPECT_EQ(failed.error().sqlite_code & 0xff, SQLITE_FULL);
    EXPECT_EQ(read_contents(store), before);  // rolled back, sections included
    // An autocommit value of 1 means the connection holds no open transaction.
    EXPECT_EQ(sqlite3_get_autocommit(store.connection().handle()), 1);  // no transaction left open

    // Room again: the same batch writes the sections whose digests were not taken on.
    execute(store, "PRAGMA max_page_count = 1073741823");
    // The whole batch is retried. Both sections are written because the failed attempt kept none
    // of their digests, and the zero-statement check below shows the digests are now remembered.
    ASSERT_TRUE(store.write(batch).has_value());
    auto after = read_contents(store);
    EXPECT_EQ(after.sections.at("next_id"), "43");
    EXPECT_EQ(after.sections.at("community"), "changed");
    EXPECT_EQ(after.messages.size(), before.messages.size() + 1);
    WriteBatch sections_only{batch.sections, {}, {}, {}};
    EXPECT_EQ(statements_run(store, [&] { ASSERT_TRUE(store.write(sections_only).has_value()); }), 0);
}

TEST(StoreWrite, AFailureInAnyStepRollsBackTheWholeBatch) {
    // A trigger refuses one kind of row; everything the batch wrote before it must go too.
    struct Case {
        const char* name;
        const char* trigger;
    };
    // Each trigger hits a different step of the same batch: a section insert, the delete for a
    // removed conversation, a message insert, and the second commit entry's insert.
    const Case cases[] = {
        {"section", "CREATE TRIGGER refuse BEFORE INSERT ON sections WHEN NEW.name = 'community' "
                    "BEGIN SELECT RAISE(ABORT, 'nein'); END"},
        {"removed", "CREATE TRIGGER refuse BEFORE DELETE ON commits WHEN OLD.conversation = 20 "
                    "BEGIN SELECT RAISE(ABORT, 'nein'); END"},
        {"message", "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 13 "
                    "BEGIN SELECT RAISE(ABORT, 'nein'); END"},
        {"commit", "CREATE TRIGGER refuse BEFORE INSERT ON commits WHEN NEW.pos = 1 "
                   "BEGIN SELECT RAISE(ABORT, 'nein'); END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Store store = open_store(dir / "state.db");
        WriteBatch seed = sample_batch();
        seed.sections.pop_back();  // no "community" yet, so its insert is a real insert
        // Conversation 20 gets a commit row, so removing 20 fires the delete trigger in the
        // "removed" case.
        seed.commits = {{20, {"e0"}}};
        ASSERT_TRUE(store.write(seed).has_value());
        const Contents before = read_contents(store);
        execute(store, c.trigger);

        WriteBatch batch;
        batch.sections = {{"next_id", "99"}, {"community", "{}"}};
        batch.removed = {10, 20};
        batch.messages = {{30, 13, std::string{"new"}}};
        batch.commits = {{40, {"p0", "p1"}}};
        auto failed = store.write(batch);
        ASSERT_FALSE(failed.has_value());
        // The trigger's RAISE text reaches the returned error message.
        EXPECT_NE(failed.error().message.find("nein"), std::string::npos) << failed.error().message;
        EXPECT_EQ(read_contents(store), before);
        // After the rollback, the store does not keep a digest for the section it failed to
        // commit.
        EXPECT_FALSE(store.remembers_section("community"));
        // Every case must leave the connection outside a transaction.
        EXPECT_EQ(sqlite3_get_autocommit(store.connection().handle()), 1);
    }
}

TEST(Database, StatementCacheSurvivesEviction) {
    TempDir dir;
    Store store = open_store(dir / "state.db");
    // More distinct statements than the cache holds, twice round, each still usable.
    for (int round = 0; round < 2; ++round) {
        // Four more distinct statement texts than the cache holds force evictions. The second
        // round must prepare the evicted ones again and still get correct results.
        for (int i = 0; i < static_cast<int>(Database::kStatementCacheSize) + 4; ++i) {
            auto statement = store.connection().cached("SELECT " + std::to_string(i));
            ASSERT_TRUE(statement.has_value());
            auto row = statement.value()->step();
            ASSERT_TRUE(row.has_value() && row.value());
            EXPECT_EQ(statement.value()->column_u64(0).value(), static_cast<std::uint64_t>(i));
        }
    }
    // A statement left mid-row by a caller is reset when it is handed out again.
    auto first = store.connection().cached("SELECT 1 UNION ALL SELECT 2");
    // A single step leaves this statement mid-row with a second row pending.
    ASSERT_TRUE(first.value()->step().value());
    auto again = store.connection().cached("SELECT 1 UNION ALL SELECT 2");
    ASSERT_TRUE(again.value()->step().value());
    // The same text handed out again starts from its first row, so it was reset rather than
    // continued to the value 2.
    EXPECT_EQ(again.value()->column_u64(0).value(), 1u);
}

TEST(DecodeHashHex, AcceptsExactly64HexDigits) {
    const std::string lower(64, 'a');
    // Mixed case: byte 15 comes from lowercase "ff" and byte 16 from uppercase "FF", and both
    // decode to 0xff.
    const std::string digits = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
    auto decoded = decode_hash_hex(digits);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded.value()[0], 0x00);
    EXPECT_EQ(decoded.value()[1], 0x11);
    EXPECT_EQ(decoded.value()[15], 0xff);
    EXPECT_EQ(decoded.value()[16], 0xff);
    EXPECT_EQ(decoded.value()[31], 0x00);
    // Decoding is case-insensitive: 64 lowercase and 64 uppercase 'a' digits give the same bytes.
    EXPECT_EQ(decode_hash_hex(lower).value(), decode_hash_hex(std::string(64, 'A')).value());

    // Refused inputs: one digit short, one too many, empty, a non-hex letter, a leading sign, and
    // a non-ASCII character. In UTF-8 that last one makes 64 bytes whose final two are not hex
    // digits.
    const std::string bad[] = {std::string(63, 'a'), std::string(65, 'a'), "", std::string(63, 'a') + "g",
                               "+" + std::string(63, 'a'), std::string(62, 'a') + "ä"};
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        auto refused = decode_hash_hex(text);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data);
        // The error message ends with the refused text exactly as given.
        EXPECT_EQ(refused.error().message, "ungültiger Hash " + text);
    }
}

}  // namespace
}  // namespace corvane::server::persist
