/*
 * Tests the one-time move of a legacy state.json into the SQLite state.db, which persist::load
 * performs. A hand-written JSON file touching every member is loaded in its version 1 and version
 * 2 forms and compared, member by member, with what the database then holds. After a successful
 * move the old file is kept as state.json.migrated and leftovers of earlier attempts are gone.
 * Further cases: both files present (warn, read nothing), neither present (new instance, silent),
 * malformed files (refused as invalid_data with nothing changed), optional members, an unreadable
 * database path, and migrate_state_json refusing to replace an existing database.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/forms/community_json.hpp"
#include "core/tests/forms_fixture.hpp"
#include "server/src/persist/legacy.hpp"
#include "server/src/persist/load.hpp"
#include "server/tests/log_capture.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server::persist {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;

// Each key is 64 hex characters, one 32-byte digest; digest_of turns the repeated letter into the
// matching bytes.
const std::string kSessionHex(64, 'd');
const std::string kSessionHexUpper(64, 'D');  // the same digest in capitals: the later pair wins
const std::string kInviteHex(64, 'b');
// Invitation and bot-token keys use other letters, so every digest-keyed table has its own digest.
const std::string kBotHex(64, 'c');

// The stored community with role 2 able to speak (0x21) and the channel override allowing
// SPEAK (0x20): a version-1 file upgrades the role and leaves the override alone.
std::string community_text() {
    // Starts from the shared small community text and edits two numbers in it.
    std::string text{core::forms_test::kSmallCommunityText};
    // Replaces only the first occurrence. EXPECT_NE names the snippet when the fixture text does
    // not contain it.
    auto replace = [&](std::string_view from, std::string_view to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    // 33 and 32 are the decimal forms of the 0x21 and 0x20 named above.
    replace(R"("permissions":3,)", R"("permissions":33,)");
    replace(R"("allow":4,)", R"("allow":32,)");
    return text;
}

// A hand-written older file touching every member, with an unknown member and the members in
// another order than the writer's.
std::string legacy_file(int version) {
    // The unknown member, the commits placed first and the message body members in swapped order
    // all check that the reader goes by member names, not position. Accounts and sessions appear
    // both as objects and as arrays, so both forms of a record must be read. The two session keys
    // name one digest.
    std::ostringstream s;
    s << R"({"version":)" << version << R"(,"next_id":100,"next_seq":55,"unknown":[{"a":[1,{}]}],)"
      << R"("commits":{"60":[{"epoch":1,"sender":1,"device":80,"commit":"AQ=="},)"
      << R"({"epoch":2,"sender":7,"device":80,"commit":"Ag==","welcome":"Aw==","added":[81]}]},)"
      << R"("community":)" << community_text() << ","
      << R"("accounts":{"alice":{"user":1,"password_hash":"$argon2id$a"},"robo":[7,"$argon2id$b"]},)"
      << R"("sessions":[[")" << kSessionHex << R"(",{"id":61,"user":1,"created_ms":10}],)"
      << R"([")" << kSessionHexUpper << R"(",[62,7,11]]],)"
      << R"("messages":{"5":[{"id":50,"channel":5,"author":1,"body":{"kind":"plaintext","data":"hallo @robo"},)"
      << R"("attachments":[{"id":20,"name":"robo.png","content_type":"image/png","size":1234}],)"
      << R"("timestamp_ms":5,"mentions":[7],"reactions":[{"emoji":"custom:40","users":[1]}]},)"
      << R"({"id":52,"channel":5,"author":7,"body":{"data":"zwei","kind":"plaintext"},"timestamp_ms":6,)"
      << R"("mention_everyone":true}],)"
      << R"("60":[{"id":53,"channel":60,"author":1,"body":{"kind":"mls_ciphertext","data":"AAEC"},"timestamp_ms":7}]},)"
      << R"("invite_codes":[[")" << kInviteHex << R"(",30]],)"
      << R"("server_password":"$argon2id$pw",)"
      << R"("bots":{"9":{"id":9,"username":"robo","created_by":1,"created_ms":4,"user":7,"registered_ms":5,)"
      << R"("stats":{"connections_open":0,"connections_total":3,"last_connected_ms":8,"last_disconnected_ms":9,)"
      << R"("messages_sent":1,"last_message_ms":6}}},)"
      << R"("bot_tokens":[[")" << kBotHex << R"(",9]],)"
      << R"("devices":{"80":{"user":1,"signature_key":"AAE=","created_ms":3,"key_packages":["AQI=","AwQ="]}}})";
    // The version number is the only thing that differs between the two texts.
    return s.str();
}

Digest digest_of(char c) {
    Digest d;
    // A hex letter becomes a byte with both halves equal: 'd' gives 13, and 13 × 17 = 221 = 0xdd,
    // matching the pair "dd". 'D' gives 13 as well, so kSessionHex and kSessionHexUpper name the
    // same digest. Only letters a to f, in either case, map correctly.
    d.fill(static_cast<std::uint8_t>((c >= 'a' ? c - 'a' + 10 : c - 'A' + 10) * 17));
    return d;
}

// The parameter is the legacy file version, 1 or 2.
class LegacyMigration : public ::testing::TestWithParam<int> {};

TEST_P(LegacyMigration, EveryMemberArrivesInTheDatabaseAndLoadsAsWritten) {
    const int version = GetParam();
    TempDir dir;
    dir.write("state.json", legacy_file(version));
    // Leftovers of an interrupted attempt and an earlier migrated file are replaced.
    dir.write("state.db.migrating", "half");
    // The journal of the half-written database is also a leftover; it must not be taken for part
    // of a new one.
    dir.write("state.db.migrating-journal", "half");
    dir.write("state.json.migrated", "older");

    // Captures log lines for the whole block. The block closes the loaded result and its store
    // before the files are inspected and loaded a second time.
    LogCapture log;
    {
        auto loaded = load(dir.path());
        ASSERT_TRUE(loaded) << loaded.error().message;
        ASSERT_TRUE(loaded->state.has_value());
        const LoadedState& state = *loaded->state;

        // The expected community is the stored text read directly. Only for version 1 does role 2
        // become 0x300021, the upgrade's result; version 2 keeps 0x21. The channel override keeps
        // 0x20 in both.
        core::Community expected = core::deserialize_community(community_text()).value();
        if (version == 1) expected.server.roles.at(2).permissions = core::Permissions{0x300021};
        EXPECT_EQ(state.community, expected);
        EXPECT_EQ(state.community.channels.at(5).overrides.at(0).allow, core::Permissions{0x20});
        EXPECT_EQ(state.next_id, 100u);
        EXPECT_EQ(state.next_seq, 55u);

        const ServerData& data = state.data;
        ASSERT_EQ(data.accounts.size(), 2u);
        // "robo" was written in the array form and must load equal to the object form used for
        // "alice".
        EXPECT_EQ(data.accounts.at("robo"), (core::Account{7, "$argon2id$b"}));
        ASSERT_EQ(data.sessions.size(), 1u);
        // Two keys, one digest: the later pair, id 62, is the one that survives, and the table
        // holds one session.
        EXPECT_EQ(data.sessions.at(digest_of('d')), (core::Session{62, 7, 11}));
        EXPECT_EQ(data.invite_codes.at(digest_of('b')), 30u);
        EXPECT_EQ(data.bot_tokens.at(digest_of('c')), 9u);
        EXPECT_EQ(data.server_password, "$argon2id$pw");
        ASSERT_EQ(data.bots.size(), 1u);
        EXPECT_EQ(data.bots.at(9).registered_ms, 5u);
        EXPECT_EQ(data.bots.at(9).user, 7u);
        ASSERT_EQ(data.devices.size(), 1u);
        EXPECT_EQ(data.devices.at(80).key_packages, (std::vector<core::Bytes>{{1, 2}, {3, 4}}));
        ASSERT_EQ(data.messages.size(), 2u);
        ASSERT_EQ(data.messages.at(5).size(), 2u);
        EXPECT_EQ(data.messages.at(5)[0].reactions.at(0).users, (std::vector<core::UserId>{1}));
        EXPECT_TRUE(data.messages.at(5)[1].mention_everyone);
        // The ciphertext body keeps its kind, and its base64 data becomes the bytes compared here.
        EXPECT_EQ(data.messages.at(60).at(0).body, (core::MessageBody{core::MlsCiphertext{core::Bytes{0, 1, 2}}}));
        ASSERT_EQ(data.commits.at(60).size(), 2u);
        EXPECT_EQ(data.commits.at(60)[1].welcome, (core::Bytes{3}));
        EXPECT_EQ(data.commits.at(60)[1].added, (std::vector<core::DeviceId>{81}));
    }
    // Exactly one info line, naming the old file, the database and where the old file now lies.
    EXPECT_EQ(log.text(), "info corvane_server::persist: " + (dir / "state.json").string() + " in " +
                              (dir / "state.db").string() + " übernommen, die alte Datei liegt unter " +
                              (dir / "state.json.migrated").string() + "\n");
    // The old file is moved, not copied. The original is gone, the backup holds its exact text,
    // and both leftovers of the interrupted attempt are removed.
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "state.db.migrating"));
    EXPECT_FALSE(std::filesystem::exists(dir / "state.db.migrating-journal"));
    EXPECT_EQ(read_file(dir / "state.json.migrated"), legacy_file(version));

    // The next start reads the database alone, without migrating or warning.
    LogCapture second;
    // The second load finds the database and no state.json, so it neither migrates nor logs.
    auto again = load(dir.path());
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(again->state.has_value());
    EXPECT_EQ(again->state->next_id, 100u);
    EXPECT_EQ(second.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Versions, LegacyMigration, ::testing::Values(1, 2));

// Once state.db exists, state.json is never parsed, so even text that is not JSON causes no error.
// There is one warning and the file stays byte for byte. The state is empty because the database
// was created empty.
TEST(LegacyStep, BothFilesPresentWarnsAndReadsNothing) {
    TempDir dir;
    // This first load creates the empty database that makes the second load skip the JSON.
    ASSERT_TRUE(load(dir.path()));  // a new, empty state.db
    dir.write("state.json", "not even json");
    LogCapture log;
    auto loaded = load(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_FALSE(loaded->state.has_value());
    const auto db = (dir / "state.db").string();
    EXPECT_EQ(log.text(), "warning corvane_server::persist: " + (dir / "state.json").string() + " wird nicht gelesen, der Zustand liegt in " +
                              db + ". Um sie erneut zu übernehmen, bei gestopptem Server " + db +
                              " samt -wal und -shm entfernen.\n");
    EXPECT_EQ(read_file(dir / "state.json"), "not even json");
}

// Neither file: a new instance, with no log line at all.
TEST(LegacyStep, NeitherFileIsANewInstanceWithoutALine) {
    TempDir dir;
    LogCapture log;
    auto loaded = load(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->state.has_value());
    EXPECT_EQ(log.text(), "");
}

// Every refusal leaves the directory as it was: no database, the old file untouched.
struct BrokenCase {
    std::string name;
    std::string text;
    std::string message;  // a part of the error text
};

// Returns a copy with the first occurrence replaced, used to break the good file in one spot per
// case.
std::string with(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Malformed input must fail with kind invalid_data before anything is written: no database, no
// migrating file, and the JSON unchanged. The version is read first as a one-element header. "[]"
// fails there, "[2,1]" holds more than the header takes, and "[2]" passes the header only to fail
// the 13-element snapshot.
TEST(LegacyStep, BrokenFilesAreRefusedAndTouchNothing) {
    const std::string good = legacy_file(2);
    const BrokenCase cases[] = {
        {"empty", "", "EOF while parsing"},
        {"version 3", with(good, R"("version":2)", R"("version":3)"), "Version 3 wird nicht unterstützt (erwartet 2)"},
        {"negative version", R"({"version":-1})", "invalid value"},
        {"version as text", R"({"version":"2"})", "invalid type"},
        {"version twice", R"({"version":2,"version":2})", "duplicate field `version`"},
        {"no version", R"({"next_id":1})", "missing field `version`"},
        {"header array of one", "[2]", "invalid length 1, expected struct Snapshot with 13 elements"},
        {"header array of two", "[2,1]", "trailing characters"},
        {"empty array", "[]", "invalid length 0, expected struct Header with 1 element"},
        {"top level string", R"("x")", "expected struct Header"},
        {"text after document", good + " x", "trailing characters"},
        {"missing next_id first", R"({"version":2})", "missing field `next_id`"},
        {"missing bots", with(good, R"("bots":{)", R"("bots_old":{)"), "missing field `bots`"},
        {"sessions as database object", with(good, R"("sessions":[[")", R"("sessions":{"x":1},"old":[[")"),
         "invalid type: map"},
        {"session pair too short", with(good, R"("sessions":[)", R"("sessions":[["x"],)"), "invalid length 1"},
        {"session pair too long", with(good, R"(",[62,7,11]])", R"(",[62,7,11],3])"), "trailing characters"},
        {"session digest of 63", with(good, kSessionHex, kSessionHex.substr(1)),
         "ungültiger Hash " + kSessionHex.substr(1)},
        {"bot digest not hex", with(good, kBotHex, std::string(63, 'c') + "g"),
         "ungültiger Hash " + std::string(63, 'c') + "g"},
        {"messages key not decimal", with(good, R"("messages":{"5")", R"("messages":{"x5")"), "number in quotes"},
        {"invalid utf-8", with(good, "hallo", "hal\xff"), "invalid unicode code point"},
        {"bad reaction emoji", with(good, "custom:40", "custom:x"), "kein gültiges Emoji"},
    };
    // Every case runs in its own directory, so a database left by one case cannot turn the next
    // into the both-files path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("state.json", c.text);
        auto loaded = load(dir.path());
        ASSERT_FALSE(loaded);
        EXPECT_THAT(loaded.error().message, HasSubstr(c.message));
        EXPECT_EQ(loaded.error().kind, IoErrorKind::invalid_data);
        EXPECT_EQ(read_file(dir / "state.json"), c.text);
        EXPECT_FALSE(std::filesystem::exists(dir / "state.db"));
        EXPECT_FALSE(std::filesystem::exists(dir / "state.db.migrating"));
    }
}

// server_password, devices and commits may be absent, and a null password also reads as none.
TEST(LegacyStep, OptionalMembersTakeTheirDefaults) {
    std::string text = legacy_file(2);
    text = with(text, R"("server_password":"$argon2id$pw",)", "");
    // devices is the file's last member, so cutting from its comma and closing the object drops it
    // cleanly.
    auto devices = text.find(R"(,"devices":)");
    text = text.substr(0, devices) + "}";
    // Erasing from "commits" up to "community" takes the commits value and its trailing comma with
    // it.
    auto commits_from = text.find(R"("commits":)");
    auto commits_to = text.find(R"("community":)");
    text.erase(commits_from, commits_to - commits_from);
    auto snapshot = read_legacy_snapshot(text);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_FALSE(snapshot->server_password.has_value());
    EXPECT_TRUE(snapshot->devices.empty());
    EXPECT_TRUE(snapshot->commits.empty());

    // A null password reads the same as an absent one.
    auto null_password = read_legacy_snapshot(with(legacy_file(2), R"("$argon2id$pw")", "null"));
    ASSERT_TRUE(null_password);
    EXPECT_FALSE(null_password->server_password.has_value());
}

// A failure to look at state.db other than "no such file" must not count as a missing
// database: migrating then would put the old state over a live one.
TEST(LegacyStep, AnUnreadableDatabasePathStopsInsteadOfMigrating) {
    TempDir dir;
    dir.write("state.json", legacy_file(2));
    // The symlink points at itself, so looking at state.db fails with a reason other than absence.
    // Load must stop with an error that is not not_found and must leave state.json unmoved.
    ASSERT_EQ(::symlink("state.db", (dir / "state.db").c_str()), 0);  // stat fails with ELOOP
    auto loaded = load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().kind, IoErrorKind::not_found);
    EXPECT_EQ(read_file(dir / "state.json"), legacy_file(2));
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.migrated"));
}

// A database that appeared while the migration ran stays; the migration fails instead.
TEST(LegacyStep, MigrationNeverReplacesAnExistingDatabase) {
    // Called directly with the database path, the JSON path and the JSON text. An existing
    // database yields already_exists, and both files stay as they were.
    TempDir dir;
    const auto json = dir.write("state.json", legacy_file(2));
    const auto db = dir.write("state.db", "live");
    auto migrated = migrate_state_json(db, json, legacy_file(2));
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind, IoErrorKind::already_exists);
    EXPECT_EQ(read_file(db), "live");
    EXPECT_EQ(read_file(json), legacy_file(2));
}

}  // namespace
}  // namespace corvane::server::persist
