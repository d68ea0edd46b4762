// The save takes copies under the community and data locks and makes its texts and writes the
// disk after releasing them: requests are answered while it writes, and whatever changes in the
// meantime, or while a failed save gives its rows back, reaches the disk with its newest content.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/src/forms/account_json.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/json/json.hpp"
#include "server/src/persist/load.hpp"
#include "server/src/persist/rows.hpp"
#include "server/src/persist/sections.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/messages_world.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using testing::kGeneral;
using testing::MessagesWorld;
using testing::TempDir;
using RowKey = std::pair<core::Id, core::MessageId>;

// A new instance written in full to `dir`, with its store in the state.
std::shared_ptr<AppState> stored_state(const std::filesystem::path& dir) {
    auto opened = persist::load(dir);
    EXPECT_TRUE(opened.has_value() && !opened->state);
    AppState::Init init;
    init.next_id = 1000;
    init.community = core::Community::seeded("Test", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    auto full = persist::WriteBatch::full(init.next_id, init.next_seq, init.community, init.data);
    EXPECT_TRUE(opened->store.write(full).has_value());
    init.store = std::move(opened->store);
    return AppState::create(std::move(init));
}

// The rows of table `messages` as the disk holds them. Only while no save runs.
std::map<RowKey, core::Message> stored_messages(AppState& state) {
    std::map<RowKey, core::Message> rows;
    auto walked = persist::for_each_message_text(
        *state.store, [&](std::string_view text) -> core::Result<void, persist::IoError> {
            auto message = core::deserialize_message(text);
            EXPECT_TRUE(message.has_value()) << text;
            if (message) rows.emplace(RowKey{message->channel, message->id}, message.value());
            return {};
        });
    EXPECT_TRUE(walked.has_value());
    return rows;
}

// Runs one save on its own thread and holds it at the first statement of its transaction,
// when it has let go of the community and data locks, until the test releases it.
class HeldSave {
public:
    explicit HeldSave(AppState& state) : state_(state) {
        sqlite3_trace_v2(state_.store->connection().handle(), SQLITE_TRACE_STMT, &HeldSave::on_statement, this);
        thread_ = std::thread([this] { result_.emplace(state_.save()); });
    }
    HeldSave(const HeldSave&) = delete;
    HeldSave& operator=(const HeldSave&) = delete;
    ~HeldSave() {
        if (thread_.joinable()) (void)release();
    }

    bool wait_until_writing() {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, 10s, [this] { return writing_; });
    }
    // Still held in the middle of its write, not let go by the time limit.
    bool holding() {
        std::scoped_lock lock{mutex_};
        return writing_ && !open_;
    }
    core::Result<void, persist::IoError> release() {
        {
            std::scoped_lock lock{mutex_};
            open_ = true;
        }
        changed_.notify_all();
        thread_.join();
        sqlite3_trace_v2(state_.store->connection().handle(), 0, nullptr, nullptr);
        return std::move(*result_);
    }

private:
    static int on_statement(unsigned, void* context, void*, void*) {
        auto& self = *static_cast<HeldSave*>(context);
        std::unique_lock lock{self.mutex_};
        if (self.open_ || self.writing_) return 0;
        self.writing_ = true;
        self.changed_.notify_all();
        // A save that somehow never gets released must not hang the suite.
        self.changed_.wait_for(lock, 20s, [&] { return self.open_; });
        self.open_ = true;
        return 0;
    }

    AppState& state_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool writing_ = false;
    bool open_ = false;
    std::optional<core::Result<void, persist::IoError>> result_;
    std::thread thread_;
};

TEST(SaveWhileServing, RequestsAreAnsweredWhileTheSaveWritesAndTheirChangesFollow) {
    TempDir dir;
    MessagesWorld world{stored_state(dir.path())};
    AppState& state = world.state();
    const auto anna = world.person("anna");
    const auto first = world.say(kGeneral, "vor dem Speichern", anna);
    state.data_dirty = true;  // anna's session is part of this save too

    HeldSave save{state};
    ASSERT_TRUE(save.wait_until_writing());
    // A post takes the community and data locks; the reaction changes a row the save carries.
    const auto second = world.say(kGeneral, "während des Schreibens", anna);
    world.commit({core::ReactionAdded{first, kGeneral, anna.user, core::EmojiKey::unicode("👍")}});
    EXPECT_TRUE(save.holding()) << "the post waited for the save";
    ASSERT_TRUE(save.release().has_value());

    // The held save wrote what it took; what came after waits for the next one.
    auto rows = stored_messages(state);
    ASSERT_TRUE(rows.contains({kGeneral, first}));
    EXPECT_TRUE(rows.at({kGeneral, first}).reactions.empty());
    EXPECT_FALSE(rows.contains({kGeneral, second}));

    ASSERT_TRUE(state.save().has_value());
    rows = stored_messages(state);
    ASSERT_TRUE(rows.contains({kGeneral, first}));
    EXPECT_EQ(rows.at({kGeneral, first}).reactions.size(), 1u);
    EXPECT_TRUE(rows.contains({kGeneral, second}));
}

core::MessageCreated created(core::MessageId id, core::Id container, core::UserId author, std::string text) {
    core::MessageCreated e;
    e.message = id;
    e.channel = container;
    e.author = author;
    e.body = core::Plaintext{std::move(text)};
    e.timestamp_ms = 1'700'000'000'000 + id;
    return e;
}

TEST(SaveWhileServing, AFailedSaveGivesItsRowsBackAndLaterChangesWin) {
    TempDir dir;
    MessagesWorld world{stored_state(dir.path())};
    AppState& state = world.state();
    const auto anna = world.person("anna");
    ASSERT_TRUE(state.save().has_value());

    // The disk is full: this save fails half-way through its transaction.
    auto& db = state.store->connection();
    const auto page_count = [&] {
        auto st = db.prepare("PRAGMA page_count");
        EXPECT_TRUE(st->step().value());
        return st->column_u64(0).value();
    }();
    ASSERT_TRUE(db.execute_batch("PRAGMA max_page_count = " + std::to_string(page_count)).has_value());
    constexpr core::Id kGone = 77;  // a container that goes while the failed rows are given back
    world.commit({created(2001, kGeneral, anna.user, "kurz"), created(2002, kGeneral, anna.user, std::string(64 * 1024, 'x')),
                  created(2003, kGone, anna.user, "verschwindet")});
    {
        HeldSave save{state};
        ASSERT_TRUE(save.wait_until_writing());
        // While it writes, a reaction changes one of its rows and the container of another goes.
        world.commit({core::ReactionAdded{2001, kGeneral, anna.user, core::EmojiKey::unicode("🎉")},
                      core::ChannelDeleted{kGone}});
        ASSERT_FALSE(save.release().has_value());
    }
    // After the failure, one more row of the first kind changes.
    world.commit({core::ReactionAdded{2002, kGeneral, anna.user, core::EmojiKey::unicode("🎉")}});
    ASSERT_TRUE(db.execute_batch("PRAGMA max_page_count = 1073741823").has_value());
    ASSERT_TRUE(state.save().has_value());

    const auto rows = stored_messages(state);
    ASSERT_TRUE(rows.contains({kGeneral, 2001}));
    EXPECT_EQ(rows.at({kGeneral, 2001}).reactions.size(), 1u);
    ASSERT_TRUE(rows.contains({kGeneral, 2002}));
    EXPECT_EQ(rows.at({kGeneral, 2002}).reactions.size(), 1u);
    EXPECT_FALSE(rows.contains({kGone, 2003})) << "a row of a removed container came back";
}

// The server-data sections are sorted and written from a flat copy; the record writer's own
// ordered forms of the same tables must come out byte for byte.
TEST(SaveWhileServing, SectionsFromTheCopyMatchTheRecordWriter) {
    ServerData data;
    std::mt19937_64 random{25};
    auto digest = [&] {
        Digest d{};
        for (auto& byte : d) byte = static_cast<std::uint8_t>(random());
        return d;
    };
    for (std::uint64_t i = 0; i < 300; ++i) {
        // Names that share prefixes, differ in case and carry bytes above 0x7f.
        const std::string name = (i % 3 == 0 ? "Ä" : i % 3 == 1 ? "a" : "A") + std::to_string(random() % 1000);
        data.accounts.emplace(name, Account{i, "$argon2id$" + std::to_string(i)});
        data.sessions.emplace(digest(), Session{i, i % 7, 1'700'000'000'000 + i});
        data.invite_codes.emplace(digest(), i);
        data.bot_tokens.emplace(digest(), i);
    }
    auto by_hex = [](const auto& table) {
        std::map<std::string, typename std::decay_t<decltype(table)>::mapped_type> ordered;
        for (const auto& [key, value] : table) ordered.emplace(core::encode_hash_hex(key), value);
        return json::to_json(ordered);
    };
    const std::map<std::string, std::string> expected{
        {"accounts", json::to_json(std::map<std::string, Account>(data.accounts.begin(), data.accounts.end()))},
        {"sessions", by_hex(data.sessions)},
        {"invite_codes", by_hex(data.invite_codes)},
        {"bot_tokens", by_hex(data.bot_tokens)},
    };
    for (const auto& [name, text] : persist::server_data_sections(data)) {
        SCOPED_TRACE(name);
        if (auto want = expected.find(name); want != expected.end()) {
            EXPECT_EQ(text, want->second);
        }
    }
}

}  // namespace
}  // namespace corvane::server
