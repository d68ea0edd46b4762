/*
 * Tests the SQLite persistence layer. WriteBatch::full turns a LoadedState into named text
 * sections plus message and commit-log rows. Store writes a batch and remembers a digest per
 * section, so unchanged text can be skipped. load rebuilds the state from these. SaveTest puts a
 * written sample into a live AppState and drives AppState::save, which takes the dirty flags and
 * pending row notes, writes without holding the community and data locks, and gives everything
 * back when the write fails or throws. Helpers build a sample touching every table and count the
 * statements a save runs.
 */
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "core/src/forms/community_json.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/message.hpp"
#include "server/src/persist/load.hpp"
#include "server/src/persist/rows.hpp"
#include "server/src/persist/sections.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/statement_count.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server::persist {
namespace {

using testing::TempDir;

// The author is fixed at 7, and the timestamp is offset by the id, so each message's text differs.
core::Message text_message(core::Id channel, core::MessageId id, std::string text) {
    core::Message m;
    m.id = id;
    m.channel = channel;
    m.author = 7;
    m.body = core::Plaintext{std::move(text)};
    m.timestamp_ms = 1'700'000'000'000 + id;
    return m;
}

// The commit's last byte is the epoch, so entries with different epochs differ in content, not
// only in number.
core::CommitEntry commit_entry(std::uint64_t epoch) {
    core::CommitEntry e;
    e.epoch = epoch;
    e.sender = 7;
    e.device = 70;
    e.commit = {0x01, 0x02, static_cast<std::uint8_t>(epoch)};
    return e;
}

// The bytes count up from the seed and wrap at 256: digest_of(0x10) starts 10 11 12, the "101112"
// prefix checked in the section text; digest_of(0xa0) starts a0 a1.
Digest digest_of(std::uint8_t seed) {
    Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i);
    return d;
}

// A small instance holding something in every table that reaches the disk.
LoadedState sample_state() {
    LoadedState s;
    s.community = core::Community::seeded("Werkstatt", core::JoinPolicy::invite, {1, 2, 3, 4, 5});
    s.community.server.owner = 7;
    s.next_id = 100;
    s.next_seq = 40;
    ServerData& d = s.data;
    d.server_password = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
    // "Anna" and "zora" are chosen so that byte order (0x41 before 0x7a) differs from alphabetical
    // order ignoring case.
    d.accounts.emplace("zora", Account{8, "$argon2id$zora"});
    d.accounts.emplace("Anna", Account{7, "$argon2id$anna"});
    d.sessions.emplace(digest_of(0xa0), Session{50, 7, 1'700'000'000'000});
    d.sessions.emplace(digest_of(0x10), Session{51, 8, 1'700'000'000'001});
    d.invite_codes.emplace(digest_of(0x33), 60);
    d.bot_tokens.emplace(digest_of(0x44), 61);
    // A bot without user and registration time and with default statistics: its section shows null
    // for both.
    Bot bot{61, "helfer", 7, 1'700'000'000'002, std::nullopt, std::nullopt, {}};
    d.bots.emplace(61, bot);
    d.devices.emplace(70, Device{7, {0xde, 0xad}, 1'700'000'000'003, {{0x01}, {0x02, 0x03}}});
    d.messages[4] = {text_message(4, 80, "erste"), text_message(4, 81, "zweite")};
    // Channel 90 holds both messages and a commit log, so it can later be removed as a whole
    // container.
    d.messages[90] = {text_message(90, 91, "geheim")};
    d.commits[90] = {commit_entry(1), commit_entry(2)};
    return s;
}

// The store is optional: with nullopt the AppState has nothing to write to.
std::shared_ptr<AppState> make_state(LoadedState loaded, std::optional<Store> store) {
    AppState::Init init;
    init.next_id = loaded.next_id;
    init.next_seq = loaded.next_seq;
    init.community = std::move(loaded.community);
    init.data = std::move(loaded.data);
    init.store = std::move(store);
    return AppState::create(std::move(init));
}

// Loads the directory and reports the error message if loading fails.
Loaded load_ok(const std::filesystem::path& dir) {
    auto loaded = load(dir);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message);
    return std::move(loaded).value();
}

// Requires a new, empty instance, which the assert checks, and writes every section and row in one
// batch.
void write_full(const std::filesystem::path& dir, const LoadedState& s) {
    auto loaded = load_ok(dir);
    ASSERT_FALSE(loaded.state.has_value());
    auto written = loaded.store.write(WriteBatch::full(s.next_id, s.next_seq, s.community, s.data));
    ASSERT_TRUE(written.has_value()) << written.error().message;
}

using testing::statements_run;

// Each hash map draws its own seed, so two of them are compared in key order.
template <class Map>
auto sorted(const Map& map) {
    // Copies into std::map so two hash maps compare in key order regardless of their internal
    // order.
    return std::map<typename Map::key_type, typename Map::mapped_type>(map.begin(), map.end());
}

// Only the four hash-keyed tables go through sorted; the others are compared as they are.
void expect_same_data(const ServerData& a, const ServerData& b) {
    EXPECT_EQ(a.server_password, b.server_password);
    EXPECT_EQ(sorted(a.accounts), sorted(b.accounts));
    EXPECT_EQ(sorted(a.sessions), sorted(b.sessions));
    EXPECT_EQ(sorted(a.invite_codes), sorted(b.invite_codes));
    EXPECT_EQ(sorted(a.bot_tokens), sorted(b.bot_tokens));
    EXPECT_EQ(a.bots, b.bots);
    EXPECT_EQ(a.devices, b.devices);
    EXPECT_EQ(a.messages, b.messages);
    EXPECT_EQ(a.commits, b.commits);
}

// A full write followed by a load gives back the state. A second full write from the loaded state
// matches both the stored digests and the original's section texts.
TEST(PersistState, FullWriteThenLoadGivesTheSameStateAndTheSameBytes) {
    TempDir dir;
    const LoadedState original = sample_state();
    write_full(dir.path(), original);

    auto loaded = load_ok(dir.path());
    ASSERT_TRUE(loaded.state.has_value());
    EXPECT_EQ(loaded.state->next_id, 100u);
    EXPECT_EQ(loaded.state->next_seq, 40u);
    EXPECT_EQ(loaded.state->community, original.community);
    expect_same_data(loaded.state->data, original.data);
    // The setup token is not among the stored sections, so a loaded state has none.
    EXPECT_FALSE(loaded.state->data.setup_token.has_value());

    // Written again from what was loaded, every section has the same bytes: the store knows
    // all ten digests and writes none of them, only the rows.
    EXPECT_EQ(loaded.store.remembered_sections(), 10u);
    const auto again = WriteBatch::full(loaded.state->next_id, loaded.state->next_seq, loaded.state->community,
                                        loaded.state->data);
    // No section differs from its remembered digest, so a save of this batch would rewrite no
    // section.
    EXPECT_TRUE(loaded.store.changed_sections(again.sections).empty());
    const auto first = WriteBatch::full(original.next_id, original.next_seq, original.community, original.data);
    EXPECT_EQ(again.sections, first.sections);
}

TEST(PersistState, SectionTextsAreStableAndSorted) {
    const LoadedState s = sample_state();
    const auto batch = WriteBatch::full(s.next_id, s.next_seq, s.community, s.data);
    std::vector<std::string> names;
    for (const auto& [name, text] : batch.sections) names.push_back(name);
    // Sections come out in kSectionNames order, whatever the order of the containers.
    EXPECT_EQ(names, std::vector<std::string>(std::begin(kSectionNames), std::end(kSectionNames)));
    auto text_of = [&](const char* name) {
        for (const auto& [n, t] : batch.sections)
            if (n == name) return t;
        return std::string{};
    };
    // A counter's section is the plain decimal number.
    EXPECT_EQ(text_of("next_id"), "100");
    // Upper-case initials sort before lower-case ones: plain byte order.
    EXPECT_EQ(text_of("accounts"),
              R"({"Anna":{"user":7,"password_hash":"$argon2id$anna"},"zora":{"user":8,"password_hash":"$argon2id$zora"}})");
    // Digest keys in hex order, whatever order the hash map holds them in.
    EXPECT_EQ(text_of("sessions").substr(0, 8), R"({"101112)");
    EXPECT_EQ(text_of("server_password"), R"("$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA")");
    EXPECT_EQ(text_of("devices"), R"({"70":{"user":7,"signature_key":"3q0=","created_ms":1700000000003,)"
                                  R"("key_packages":["AQ==","AgM="]}})");

    // Live bot statistics never reach the section, so they never make it look changed.
    LoadedState busy = sample_state();
    // Statistics changes on the busy copy leave every section text equal to the original's.
    busy.data.bots.update(busy.data.bots.find(61), [](Bot& bot) { bot.stats = BotStats{2, 9, 1, 2, 30, 3}; });
    const auto busy_batch = WriteBatch::full(busy.next_id, busy.next_seq, busy.community, busy.data);
    EXPECT_EQ(busy_batch.sections, batch.sections);
    EXPECT_EQ(text_of("bots"), R"({"61":{"id":61,"username":"helfer","created_by":7,"created_ms":1700000000002,)"
                               R"("user":null,"registered_ms":null,"stats":{"connections_open":0,)"
                               R"("connections_total":0,"last_connected_ms":null,"last_disconnected_ms":null,)"
                               R"("messages_sent":0,"last_message_ms":null}}})");

    // A new instance: empty tables as {}, no password as null.
    const auto fresh = server_data_sections(ServerData{});
    for (const auto& [name, text] : fresh) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text, name == "server_password" ? "null" : "{}");
    }

    // Messages and commit logs go to rows, in container and id order.
    ASSERT_EQ(batch.messages.size(), 3u);
    // Channel 4's two rows (80, 81) come before channel 90's one, so index 2 is message 91.
    EXPECT_EQ(batch.messages[2].channel, 90u);
    EXPECT_EQ(batch.messages[2].id, 91u);
    ASSERT_EQ(batch.commits.size(), 1u);
    EXPECT_EQ(batch.commits[0].entries.size(), 2u);
    // A full batch removes no containers.
    EXPECT_TRUE(batch.removed.empty());
}

// Nested missing directories are created, and the new database is on disk even though nothing was
// loaded.
TEST(PersistState, EmptyDataDirectoryIsANewInstance) {
    TempDir dir;
    auto loaded = load_ok(dir.path() / "neu" / "daten");
    EXPECT_FALSE(loaded.state.has_value());
    EXPECT_EQ(loaded.store.remembered_sections(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "neu" / "daten" / "state.db"));
}

// Message rows are written in reverse id order and come back in id order. Commit rows are inserted
// directly at positions 0, 2 and 5 with epochs 10, 12 and 15, and they load as three entries in
// position order.
TEST(PersistState, LoadTakesRowsAsStored) {
    TempDir dir;
    {
        auto opened = load_ok(dir.path());
        WriteBatch batch;
        batch.sections = {{"next_id", "9"}, {"next_seq", "2"},
                          {"community", core::serialize_community(core::Community::empty("x"))}};
        // A message of a channel that no longer exists stays loadable; commit positions with
        // gaps close up in order.
        batch.messages = {{555, 2, core::serialize_message(text_message(555, 2, "b"))},
                          {555, 1, core::serialize_message(text_message(555, 1, "a"))}};
        ASSERT_TRUE(opened.store.write(batch).has_value());
        // Bypasses the store to leave gaps in the positions, which a normal write would not
        // produce.
        for (auto [pos, epoch] : {std::pair{0, 10}, {2, 12}, {5, 15}}) {
            auto st = opened.store.connection().prepare("INSERT INTO commits VALUES (77, ?1, ?2)");
            const std::string text = core::serialize_commit_entry(commit_entry(epoch));
            ASSERT_TRUE(st->bind(1, static_cast<std::uint64_t>(pos)).has_value());
            ASSERT_TRUE(st->bind(2, std::string_view{text}).has_value());
            ASSERT_TRUE(st->run().has_value());
        }
    }
    auto loaded = load_ok(dir.path());
    ASSERT_TRUE(loaded.state.has_value());
    // Only the three required sections: every table empty, exactly three digests known.
    EXPECT_EQ(loaded.store.remembered_sections(), 3u);
    EXPECT_TRUE(loaded.state->data.accounts.empty());
    EXPECT_FALSE(loaded.state->data.server_password.has_value());
    const auto& list = loaded.state->data.messages.at(555);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 1u);
    EXPECT_EQ(list[1].id, 2u);
    const auto& log = loaded.state->data.commits.at(77);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].epoch, 10u);
    EXPECT_EQ(log[2].epoch, 15u);
}

// Each case stores sections or a row that load cannot accept. Load must refuse with kind
// invalid_data and a message naming the section or field.
TEST(PersistState, LoadRefusesWhatItCannotRead) {
    const std::string community = core::serialize_community(core::Community::empty("x"));
    const std::string upper_key(64, 'A');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> sections;
        const char* message_row;  // data of one message row, or null
        std::string error;        // the whole message, or its start when it ends in "…"
    };
    // The message and bots cases show that a stored record missing a required member is refused,
    // not filled with a default.
    const Case cases[] = {
        {"next_seq missing", {{"next_id", "1"}, {"community", community}}, nullptr, "Abschnitt next_seq fehlt"},
        {"next_id missing", {{"next_seq", "1"}, {"community", community}}, nullptr, "Abschnitt next_id fehlt"},
        {"value after the number",
         {{"next_id", "5 6"}, {"next_seq", "1"}, {"community", community}},
         nullptr,
         "Abschnitt next_id: trailing characters at line 1 column 3"},
        {"community unreadable",
         {{"next_id", "1"}, {"next_seq", "1"}, {"community", "[]"}},
         nullptr,
         "Abschnitt community: …"},
        {"short digest key",
         {{"next_id", "1"}, {"next_seq", "1"}, {"community", community},
          {"sessions", R"({")" + std::string(63, 'a') + R"(":{"id":1,"user":2,"created_ms":3}})"}},
         nullptr,
         "ungültiger Hash " + std::string(63, 'a')},
        {"token key not hex",
         {{"next_id", "1"}, {"next_seq", "1"}, {"community", community},
          {"bot_tokens", R"({")" + std::string(63, 'a') + R"(x":1})"}},
         nullptr,
         "ungültiger Hash " + std::string(63, 'a') + "x"},
        {"bad message row",
         {{"next_id", "1"}, {"next_seq", "1"}, {"community", community}},
         R"({"id":1})",
         "missing field `channel` at line 1 column 8"},
        {"device without its key packages",
         {{"next_id", "1"}, {"next_seq", "1"}, {"community", community},
          {"devices", R"({"3":{"user":2,"signature_key":"AA==","created_ms":1}})"}},
         nullptr,
         "Abschnitt devices: missing field `key_packages`…"},
        {"stored stats missing a count",
         {{"next_id", "1"}, {"next_seq", "1"}, {"community", community},
          {"bots", R"({"1":{"id":1,"username":"b","created_by":2,"created_ms":3,"stats":{"connections_open":0,)"
                   R"("connections_total":0}}})"}},
         nullptr,
         "Abschnitt bots: missing field `messages_sent`…"},
    };
    // Every case gets its own directory; the batch is stored raw, so nothing checks it on the way
    // in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            auto opened = load_ok(dir.path());
            WriteBatch batch;
            batch.sections = c.sections;
            if (c.message_row != nullptr) batch.messages = {{1, 1, std::string{c.message_row}}};
            ASSERT_TRUE(opened.store.write(batch).has_value());
        }
        auto refused = load(dir.path());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data);
        const std::string& message = refused.error().message;
        const std::string_view ellipsis = "…";
        // A trailing "…" means only the start is fixed, because the parser's position text
        // follows.
        if (c.error.ends_with(ellipsis)) {
            EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - ellipsis.size()))) << message;
        } else {
            EXPECT_EQ(message, c.error);
        }
    }

    // Keys that differ only in letter case name one digest; the later text in byte order wins.
    TempDir dir;
    {
        auto opened = load_ok(dir.path());
        WriteBatch batch;
        // 64 × 'A' and 64 × 'a' decode to one digest. "AAAA…" sorts before "aaaa…" in byte order,
        // so the lower-case entry with id 4 is the one kept.
        batch.sections = {{"next_id", "1"}, {"next_seq", "1"}, {"community", community},
                          {"sessions", R"({")" + upper_key + R"(":{"id":1,"user":2,"created_ms":3},")" +
                                           std::string(64, 'a') + R"(":{"id":4,"user":5,"created_ms":6}})"}};
        ASSERT_TRUE(opened.store.write(batch).has_value());
    }
    auto loaded = load_ok(dir.path());
    ASSERT_EQ(loaded.state->data.sessions.size(), 1u);
    EXPECT_EQ(loaded.state->data.sessions.begin()->second.id, 4u);
}

// The save under the shared state: flags, pending rows, and what happens when the disk fails.
class SaveTest : public ::testing::Test {
protected:
    // Writes the full sample and reopens it, so the store starts with all digests remembered and
    // the state matches the disk.
    void SetUp() override {
        write_full(dir_.path(), sample_state());
        reopen();
    }
    void reopen() {
        // The old state, and the store it holds, is dropped before the directory is loaded again.
        state_.reset();
        auto loaded = load_ok(dir_.path());
        ASSERT_TRUE(loaded.state.has_value());
        state_ = make_state(std::move(*loaded.state), std::move(loaded.store));
    }
    Store& store() { return *state_->store; }
    // Changes the data and notes the row in pending, but sets no flag; callers set flags where a
    // case needs them.
    void add_message(core::Id channel, core::MessageId id, std::string text) {
        state_->data.messages[channel].push_back(text_message(channel, id, std::move(text)));
        state_->pending.messages.emplace(channel, id);
    }

    TempDir dir_;
    std::shared_ptr<AppState> state_;
};

TEST_F(SaveTest, WritesOnlyWhatChangedAndNothingWhenNothingDid) {
    // Nothing flagged and nothing pending: the save runs no statement.
    EXPECT_EQ(statements_run(store(), [&] { ASSERT_TRUE(state_->save().has_value()); }), 0);
    state_->next_id = 500;  // a drawn id alone is no reason to write
    EXPECT_EQ(statements_run(store(), [&] { ASSERT_TRUE(state_->save().has_value()); }), 0);

    // A dirty community whose text did not change is skipped by its digest.
    state_->community_dirty = true;
    state_->data_dirty = true;
    // Sets both flags and adds one noted message, so both the digest skip and the row write are
    // exercised.
    add_message(4, 82, "dritte");
    // BEGIN, "next_id" (the one section whose text moved), the message row, COMMIT.
    EXPECT_EQ(statements_run(store(), [&] { ASSERT_TRUE(state_->save().has_value()); }), 4);
    auto loaded_rows = std::vector<std::string>{};
    ASSERT_TRUE(for_each_message_text(store(), [&](std::string_view t) -> Result<void, IoError> {
                    loaded_rows.emplace_back(t);
                    return {};
                }).has_value());
    // Four rows: 80, 81 and 82 in channel 4 plus 91 in channel 90.
    EXPECT_EQ(loaded_rows.size(), 4u);

    // The counters went along with the row.
    reopen();
    // The counter moved to 500 earlier reached the disk with this save, even though alone it
    // caused no write.
    EXPECT_EQ(state_->next_id.load(), 500u);
    EXPECT_EQ(state_->data.messages.at(4).back().id, 82u);
}

// Rows follow the state at save time. Note 80 rewrites the edited row, note 81 deletes the popped
// row, and note 999 has no message, so it writes nothing and fails nothing. The removed container
// 90 takes its messages and commit log with it.
TEST_F(SaveTest, RowsFollowTheStateAtSaveTime) {
    // Edited, deleted, created-and-deleted, and a container removed with its log.
    state_->data.messages.at(4)[0].body = core::Plaintext{"erste, bearbeitet"};
    state_->pending.messages.emplace(4, 80);
    state_->data.messages.at(4).pop_back();
    state_->pending.messages.emplace(4, 81);
    state_->pending.messages.emplace(4, 999);
    state_->data.messages.erase(90);
    state_->data.commits.erase(90);
    // The conversation goes too, and community_dirty is set, so the stored community no longer
    // lists container 90.
    state_->community.conversations.erase(90);
    state_->pending.removed.insert(90);
    state_->community_dirty = true;
    ASSERT_TRUE(state_->save().has_value());

    reopen();
    const auto& messages = state_->data.messages;
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages.at(4).size(), 1u);
    EXPECT_EQ(std::get<core::Plaintext>(messages.at(4)[0].body).text, "erste, bearbeitet");
    EXPECT_TRUE(state_->data.commits.empty());
}

// The noted log is replaced whole: epoch 1 dropped and 3 added give 2, 3 on disk. A note for 91,
// which has no log, only clears rows.
TEST_F(SaveTest, ACommitLogIsRewrittenWhole) {
    state_->data.commits.at(90).pop_front();
    state_->data.commits.at(90).push_back(commit_entry(3));
    state_->pending.commits.insert(90);
    state_->pending.commits.insert(91);  // no log: rows cleared, no error
    ASSERT_TRUE(state_->save().has_value());
    reopen();
    const auto& log = state_->data.commits.at(90);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].epoch, 2u);
    EXPECT_EQ(log[1].epoch, 3u);
}

TEST_F(SaveTest, AFailedWriteLosesNothingAndTheNextSaveRetries) {
    // The disk is full: the write fails mid-transaction.
    const auto page_count = [&] {
        auto st = store().connection().prepare("PRAGMA page_count");
        EXPECT_TRUE(st->step().value());
        return st->column_u64(0).value();
    }();
    // Capping max_page_count at the current size makes any write that needs a new page fail.
    ASSERT_TRUE(store().connection().execute_batch("PRAGMA max_page_count = " + std::to_string(page_count)).has_value());

    state_->data.accounts.emplace("neu", Account{9, "$argon2id$neu"});
    state_->data_dirty = true;
    state_->community.name = "Werkstatt 2";
    state_->community_dirty = true;
    // A 64 KiB body cannot fit in the pages already there, so the transaction must grow the file
    // and fails.
    add_message(4, 82, std::string(64 * 1024, 'x'));
    // A copy of the notes before the save, to compare with what the failed save gives back.
    const PendingWrites taken = state_->pending;

    auto failed = state_->save();
    ASSERT_FALSE(failed.has_value());
    // The low byte of the extended code is the primary code, SQLITE_FULL.
    EXPECT_EQ(failed.error().sqlite_code & 0xff, SQLITE_FULL);
    EXPECT_TRUE(state_->community_dirty.load());
    EXPECT_TRUE(state_->data_dirty.load());
    // Both flags and every pending note are back exactly as taken, so the next save retries all of
    // them.
    EXPECT_EQ(state_->pending, taken);

    // A change made before the retry joins what was given back.
    add_message(4, 83, "danach");

    // Lifts the cap to a large limit again, so the retry can grow the file.
    ASSERT_TRUE(store().connection().execute_batch("PRAGMA max_page_count = 1073741823").has_value());
    ASSERT_TRUE(state_->save().has_value());
    EXPECT_FALSE(state_->community_dirty.load());
    EXPECT_TRUE(state_->pending.messages.empty());

    reopen();
    EXPECT_EQ(state_->community.name, "Werkstatt 2");
    EXPECT_TRUE(state_->data.accounts.contains(std::string{"neu"}));
    const auto& list = state_->data.messages.at(4);
    // 80 and 81 from the sample, 82 from the failed save and 83 added before the retry.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2].id, 82u);
    EXPECT_EQ(list[3].id, 83u);
}

TEST_F(SaveTest, TheDiskIsWrittenWithoutTheStateLocksAndLaterChangesWait) {
    // While the transaction runs, another task must get the community and data locks, and
    // what it marks then belongs to the next save.
    struct Probe {
        AppState* state;
        bool ran = false;
        bool community_free = false;
        bool data_free = false;
    } probe{state_.get()};
    // Runs on every statement the connection executes; on the first only, a thread checks whether
    // the community and data locks are free mid-save.
    sqlite3_trace_v2(
        store().connection().handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void*) {
            auto& p = *static_cast<Probe*>(context);
            if (p.ran) return 0;
            p.ran = true;
            // A separate thread makes the lock attempt, so the saving thread never tries to lock a
            // mutex it might hold itself. join keeps the probe in step with the statement.
            std::thread handler([&p] {
                std::unique_lock community{p.state->community_mutex, std::try_to_lock};
                std::unique_lock data{p.state->data_mutex, std::try_to_lock};
                p.community_free = community.owns_lock();
                p.data_free = data.owns_lock();
                // The change is made only when both locks were free, just as a handler would need
                // them.
                if (!p.community_free || !p.data_free) return;
                std::scoped_lock pending{p.state->pending_mutex};
                p.state->pending.messages.emplace(4, 83);
                p.state->community_dirty = true;
            });
            handler.join();
            return 0;
        },
        &probe);
    add_message(4, 82, "dritte");
    state_->community_dirty = true;
    ASSERT_TRUE(state_->save().has_value());
    // Removes the trace, so later statements on this connection do not run the probe.
    sqlite3_trace_v2(store().connection().handle(), 0, nullptr, nullptr);

    ASSERT_TRUE(probe.ran);
    EXPECT_TRUE(probe.community_free);
    EXPECT_TRUE(probe.data_free);
    // What was marked during the write survives the save: the flag stays set and pending holds
    // only note 83.
    EXPECT_TRUE(state_->community_dirty.load());
    EXPECT_EQ(state_->pending.messages, (std::set<std::pair<core::Id, core::MessageId>>{{4, 83}}));
}

// Reads every stored section by name straight from the table, bypassing the store's digests.
std::map<std::string, std::string> stored_sections(Store& store) {
    std::map<std::string, std::string> sections;
    auto statement = store.connection().prepare("SELECT name, data FROM sections");
    EXPECT_TRUE(statement.has_value());
    while (statement->step().value()) sections.emplace(statement->column_text(0).value(), statement->column_text(1).value());
    return sections;
}

// A save that an exception breaks off, whatever step it had reached, gives back everything it
// took: the next save stores what a full write would, and the pending rows with it.
class BrokenSaveTest : public SaveTest, public ::testing::WithParamInterface<SaveStep> {};

// The exception is thrown at one chosen step. Afterwards both flags must be set again, and a clean
// save must leave the sections and rows a full write of the current state would.
TEST_P(BrokenSaveTest, TheNextSaveStoresWhatAFullWriteWould) {
    state_->data_dirty = true;
    ASSERT_TRUE(state_->save().has_value());  // the sections as loaded are written once; from here on notes count

    auto& data = state_->data;
    data.accounts.emplace("neu", Account{9, "$argon2id$neu"});
    data.sessions.erase(digest_of(0xa0));
    data.devices.update(data.devices.find(70), [](Device& device) { device.key_packages.pop_back(); });
    data.invite_codes.insert_or_assign(digest_of(0x55), 62);
    state_->data_dirty = true;
    state_->community.name = "Werkstatt 2";
    state_->community_dirty = true;
    core::MessageCreated created;  // through the commit, which keeps the row's content for the save
    created.message = 82;
    created.channel = 4;
    created.author = 7;
    created.body = core::Plaintext{"dritte"};
    created.timestamp_ms = 1'700'000'000'082;
    state_->commit({created});
    data.commits.at(90).push_back(commit_entry(3));
    state_->pending.commits.insert(90);

    // The probe is called at each step of save and throws when it reaches the chosen one.
    state_->save_probe = [step = GetParam()](SaveStep at) {
        if (at == step) throw std::runtime_error("abgebrochen");
    };
    EXPECT_THROW((void)state_->save(), std::runtime_error);
    state_->save_probe = nullptr;
    EXPECT_TRUE(state_->data_dirty.load());
    EXPECT_TRUE(state_->community_dirty.load());
    ASSERT_TRUE(state_->save().has_value());

    // Starts from what is stored and overlays the community and server-data texts of the current
    // state; the counters keep their stored texts.
    auto expected = stored_sections(store());
    expected["community"] = community_section(state_->community);
    for (auto& [name, text] : server_data_sections(data)) expected[name] = text;
    EXPECT_EQ(stored_sections(store()), expected);
    const auto messages = data.messages;
    const auto commits = data.commits;
    reopen();
    // Reloaded rows match the in-memory messages and logs, so the notes given back by the broken
    // save were written by the retry.
    EXPECT_EQ(state_->data.messages, messages);
    EXPECT_EQ(state_->data.commits, commits);
}

// Names each instantiation by indexing kNames with the step's integer value.
std::string step_name(const ::testing::TestParamInfo<SaveStep>& info) {
    constexpr const char* kNames[] = {"pending_taken", "data_taken", "copied", "mirrored", "texts_made"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryStep, BrokenSaveTest,
                         ::testing::Values(SaveStep::pending_taken, SaveStep::data_taken, SaveStep::copied,
                                           SaveStep::mirrored, SaveStep::texts_made),
                         step_name);

// A save makes the text of a server-data section only when a row of its table changed. Every
// section's digest is made to look stale before each save, so the store writes whatever it is
// handed, and the sections it wrote are the ones the save made.
TEST_F(SaveTest, OnlySectionsWhoseTablesChangedAreMade) {
    // The seven server-data sections whose texts the save makes.
    const std::set<std::string> all{"accounts", "sessions", "invite_codes", "server_password",
                                    "bots",     "bot_tokens", "devices"};
    auto& data = state_->data;
    auto bot_statistics = [&] {
        data.bots.update(data.bots.find(61), [](Bot& bot) { ++bot.stats.messages_sent; });
    };
    // Records a limiter failure in join_failures, which has no section of its own.
    auto failed_attempt = [&] { data.join_failures.record(ClientAddr{}, JoinFailures::Clock::now()); };
    // Each remembered digest is replaced before the save so none matches. Afterwards a section
    // whose digest equals its current text is one the save wrote.
    auto save_and_see = [&] {
        for (const auto& name : all) store().remember_section_hash(name, Sha256{});
        EXPECT_TRUE(state_->save().has_value());
        std::set<std::string> written;
        for (auto& [name, text] : server_data_sections(data)) {
            if (store().changed_sections({{name, text}}).empty()) written.insert(name);
        }
        return written;
    };

    struct Case {
        const char* name;
        std::function<void()> change;
        bool dirty;  // the change sets data_dirty, as its handler does
        std::set<std::string> written;
    };
    // In order, each on the state the rows before it left.
    const Case cases[] = {
        {"a state just loaded: every section once", [] {}, true, all},
        {"the flag alone", [] {}, true, {}},
        {"a failed attempt of the limiter", failed_attempt, true, {}},
        {"an account", [&] { data.accounts.emplace("neu", Account{9, "$argon2id$neu"}); }, true, {"accounts"}},
        {"a session", [&] { data.sessions.erase(digest_of(0xa0)); }, true, {"sessions"}},
        {"an invitation code", [&] { data.invite_codes.insert_or_assign(digest_of(0x55), 62); }, true,
         {"invite_codes"}},
        {"the server password", [&] { data.server_password = std::nullopt; }, true, {"server_password"}},
        {"a bot", [&] { data.bots.update(data.bots.find(61), [](Bot& bot) { bot.username = "helferin"; }); }, true,
         {"bots"}},
        {"a bot token", [&] { data.bot_tokens.erase(digest_of(0x44)); }, true, {"bot_tokens"}},
        {"a device", [&] { data.devices.update(data.devices.find(70), [](Device& d) { d.key_packages.clear(); }); },
         true, {"devices"}},
        {"two tables", [&] {
             // Changes to two tables in one step make both sections and no others.
             data.accounts.erase("neu");
             data.invite_codes.erase(digest_of(0x55));
         },
         true, {"accounts", "invite_codes"}},
        // Bot statistics set no flag: they wait for a save that writes the server data anyway.
        {"bot statistics", bot_statistics, false, {}},
        {"a failed attempt after bot statistics", failed_attempt, true, {"bots"}},
    };
    // Cases run in order on the state the earlier ones left. The bots table changed with the
    // statistics, so the next dirty save makes the bots section although its text is the same.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        if (c.dirty) state_->data_dirty = true;
        EXPECT_EQ(save_and_see(), c.written);
    }

    // A write that fails owes the sections it made to the next save, even with no change since.
    const auto pages = [&] {
        auto st = store().connection().prepare("PRAGMA page_count");
        EXPECT_TRUE(st->step().value());
        return st->column_u64(0).value();
    }();
    ASSERT_TRUE(store().connection().execute_batch("PRAGMA max_page_count = " + std::to_string(pages)).has_value());
    data.invite_codes.insert_or_assign(digest_of(0x66), 63);
    state_->data_dirty = true;
    add_message(4, 82, std::string(64 * 1024, 'x'));
    for (const auto& name : all) store().remember_section_hash(name, Sha256{});
    // The failed write owes its made sections to the next save, so invite_codes is made again
    // there with no new change.
    ASSERT_FALSE(state_->save().has_value());
    ASSERT_TRUE(store().connection().execute_batch("PRAGMA max_page_count = 1073741823").has_value());
    EXPECT_EQ(save_and_see(), std::set<std::string>{"invite_codes"});
}

// Without a store, a save with flags and notes set still succeeds, having nothing to write to.
TEST(PersistSave, WithoutAStoreEverySaveSucceeds) {
    auto state = make_state(sample_state(), std::nullopt);
    state->community_dirty = true;
    state->pending.messages.emplace(4, 80);
    EXPECT_TRUE(state->save().has_value());
}

}  // namespace
}  // namespace corvane::server::persist
