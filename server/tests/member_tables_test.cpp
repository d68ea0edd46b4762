// The member tables (accounts, sessions, devices, bots) keep each user's keys beside their rows,
// and the save copies only the rows that changed since the last one, and makes only the sections
// of tables that changed. Both must follow every operation that adds or removes rows: after each,
// what the index finds is what a walk over the table finds, and what the save stored is what a
// full write of the tables would store.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "server/src/base/server_data.hpp"
#include "server/src/base/user_table.hpp"
#include "server/src/persist/legacy.hpp"
#include "server/src/persist/load.hpp"
#include "server/src/persist/sections.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/accounts_world.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::AccountsWorld;
using testing::kFirstFreeId;
using testing::kPassword;
using testing::registration;
using testing::SignedIn;
using testing::TempDir;

// Builds owner to key-set maps two ways: by walking every row through Table::owner_of, skipping
// rows that have no owner, and from the table's owners() index. Converting to sets makes the
// comparison ignore key order. An index entry left with no keys also counts as a mismatch, because
// the walk never makes such an entry.
template <class Table>
void expect_index_matches_walk(const Table& table, std::string_view what) {
    using Key = typename Table::key_type;
    std::map<core::UserId, std::set<Key>> walked;
    for (const auto& [key, row] : table) {
        if (auto owner = typename Table::owner_of{}(row)) walked[*owner].insert(key);
    }
    std::map<core::UserId, std::set<Key>> indexed;
    for (const auto& [user, keys] : table.owners()) indexed[user] = std::set<Key>(keys.begin(), keys.end());
    EXPECT_EQ(indexed, walked) << what;
}

void expect_indexes_match(const ServerData& data) {
    expect_index_matches_walk(data.accounts, "accounts");
    expect_index_matches_walk(data.sessions, "sessions");
    expect_index_matches_walk(data.devices, "devices");
    expect_index_matches_walk(data.bots, "bots");
}

// Reads one stored section's raw text by name. When the statement cannot be prepared, bound or
// read, or no row exists, it returns a marker text instead, so the failure shows up as a mismatch
// with its cause in the message.
std::string stored_section(persist::Store& store, std::string_view name) {
    auto statement = store.connection().prepare("SELECT data FROM sections WHERE name = ?1");
    if (!statement || !statement->bind(1, name)) return "(unlesbar)";
    auto row = statement->step();
    if (!row || !row.value()) return "(fehlt)";
    auto text = statement->column_text(0);
    return text ? std::string{text.value()} : "(unlesbar)";
}

// The stored server-data sections are those a full write of the tables as they stand would make.
void expect_stored_as_full_write(AppState& state) {
    // The sections are built under data_mutex and compared under store_mutex; the two locks are
    // taken one after the other, never both at once.
    persist::Sections full;
    {
        std::scoped_lock lock{state.data_mutex};
        full = persist::server_data_sections(state.data);
    }
    std::scoped_lock lock{state.store_mutex};
    for (const auto& [name, text] : full) EXPECT_EQ(stored_section(*state.store, name), text) << name;
}

// Opens the store in dir and writes a full batch of a freshly seeded state, so every section
// exists on disk before the app state starts saving only its changes.
std::shared_ptr<AppState> stored_instance(const std::filesystem::path& dir) {
    auto opened = persist::load(dir);
    EXPECT_TRUE(opened.has_value());
    AppState::Init init;
    init.config.data_dir = dir;
    init.next_id = kFirstFreeId;
    init.community = core::Community::seeded("Test", core::JoinPolicy::open, {testing::kDefaultRole, 2, 3, 4, 5});
    auto full = persist::WriteBatch::full(init.next_id, init.next_seq, init.community, init.data);
    EXPECT_TRUE(opened->store.write(full).has_value());
    init.store = std::move(opened->store);
    return AppState::create(std::move(init));
}

// Reads dir back into an Init, moving the loaded state and store out, so a test can inspect
// exactly what the disk held.
AppState::Init loaded_init(const std::filesystem::path& dir) {
    auto loaded = persist::load(dir);
    EXPECT_TRUE(loaded.has_value() && loaded->state.has_value());
    AppState::Init init;
    init.config.data_dir = dir;
    init.next_id = loaded->state->next_id;
    init.next_seq = loaded->state->next_seq;
    init.community = std::move(loaded->state->community);
    init.data = std::move(loaded->state->data);
    init.store = std::move(loaded->store);
    return init;
}

// For example, ("/users/@me/sessions/", 12) gives "/users/@me/sessions/12".
std::string member_path(std::string_view prefix, std::uint64_t id, std::string_view suffix = {}) {
    return std::string{prefix} + std::to_string(id) + std::string{suffix};
}

// Takes the text between "key":" and the next quote, with no handling of escapes. From
// {"id":5,"token":"abc"} with key token it returns abc, and it returns empty when the key is
// absent.
std::string string_member(const std::string& json, std::string_view key) {
    const std::string marker = "\"" + std::string{key} + "\":\"";
    const auto at = json.find(marker);
    if (at == std::string::npos) return {};
    const auto from = at + marker.size();
    return json.substr(from, json.find('"', from) - from);
}

// Each step runs, then the index is checked, a save is made and the stored sections are compared
// with a full write, so a failure points at the step that broke either invariant.
TEST(MemberTables, EveryOperationKeepsTheIndexAndTheSavedTextInStep) {
    TempDir dir;
    auto world = std::make_unique<AccountsWorld>(stored_instance(dir.path()));
    SignedIn owner;
    SignedIn anna;
    SignedIn anna_second;
    SignedIn anna_third;
    SignedIn bert;
    SignedIn robo;
    std::uint64_t robo_bot = 0;
    std::uint64_t pending_bot = 0;
    std::uint64_t device = 0;

    auto status = [&](std::string_view method, const std::string& path, const std::string& body,
                      const SignedIn& who) { return world->call(method, path, body, who.token).status; };
    // keys_of yields the session digests of a user; each is looked up to collect the session ids
    // the routes use.
    auto session_ids_of = [&](core::UserId user) {
        std::vector<std::uint64_t> ids;
        std::scoped_lock lock{world->state().data_mutex};
        for (const auto& digest : world->state().data.sessions.keys_of(user)) {
            ids.push_back(world->state().data.sessions.at(digest).id);
        }
        return ids;
    };
    auto create_bot = [&](std::string_view name) {
        auto reply = world->post("/bots", "{\"username\":\"" + std::string{name} + "\"}", owner.token);
        EXPECT_EQ(reply.status, 201u) << reply.body;
        return reply.body;
    };

    struct Step {
        std::string name;
        std::function<void()> run;
    };
    // Order matters: later steps use tokens and ids filled in by earlier ones, for example
    // anna_third in the session removal and bert's device in the key-package step.
    const std::vector<Step> steps = {
        {"sign-up", [&] {
             owner = world->register_owner();
             anna = world->register_member("anna");
             bert = world->register_member("bert");
         }},
        {"sign-in", [&] {
             anna_second = world->login("anna");
             anna_third = world->login("anna");
             world->login("bert");
         }},
        {"sign-out", [&] { EXPECT_EQ(status("POST", "/auth/logout", "", anna_second), 204u); }},
        {"session removal", [&] {
             // Anna's first and third sessions remain, after the second signed out.
             ASSERT_EQ(session_ids_of(anna.user).size(), 2u);
             std::uint64_t third = 0;
             {
                 std::scoped_lock lock{world->state().data_mutex};
                 // Sessions are keyed by the SHA-256 of their token, so hashing the token finds
                 // its row.
                 third = world->state().data.sessions.at(sha256(anna_third.token)).id;
             }
             EXPECT_EQ(status("DELETE", member_path("/users/@me/sessions/", third), "", anna), 204u);
         }},
        {"password change", [&] {
             // The extra sign-in gives anna two sessions again before the change, and the check
             // below expects one afterwards.
             world->login("anna");
             const std::string body = R"({"current":")" + std::string{kPassword} + R"(","new":"neues-passwort"})";
             EXPECT_EQ(status("PUT", "/users/@me/password", body, anna), 204u);
             EXPECT_EQ(session_ids_of(anna.user).size(), 1u);
         }},
        {"device add", [&] {
             // Anna registers two devices, bert and the owner one each; substr(6) skips the six
             // characters {"id": before bert's device id.
             for (const auto* who : {&anna, &anna, &bert, &owner}) {
                 auto reply = world->post("/devices", R"({"signature_key":"AAE=","key_packages":["AQI=","AwQ="]})",
                                          who->token);
                 ASSERT_EQ(reply.status, 201u) << reply.body;
                 if (who == &bert) device = std::stoull(reply.body.substr(6));
             }
         }},
        {"key packages uploaded and claimed", [&] {
             // Bert adds one key package, then anna claims from his device, so rows change on both
             // sides.
             EXPECT_EQ(status("POST", member_path("/devices/", device, "/key-packages"), R"({"key_packages":["BQY="]})",
                              bert),
                       204u);
             EXPECT_EQ(world->post("/key-packages/claim", "{\"devices\":[" + std::to_string(device) + "]}", anna.token)
                           .status,
                       200u);
         }},
        {"bot creation", [&] {
             // Skips the five characters "id": and lets stoull stop at the first character that is
             // not a digit.
             auto id_of = [](const std::string& body) { return std::stoull(body.substr(body.find("\"id\":") + 5)); };
             pending_bot = id_of(create_bot("pending"));
             create_bot("spare");
             const auto body = create_bot("robo");
             robo_bot = id_of(body);
             // Signing up with the bot's token turns the pending bot named robo into a registered
             // bot user.
             robo = world->register_ok(registration("robo", ",\"bot_token\":\"" + string_member(body, "token") + "\""));
         }},
        {"kick", [&] {
             EXPECT_EQ(status("POST", member_path("/members/", anna.user, "/kick"), "{}", owner), 204u);
         }},
        {"ban", [&] { EXPECT_EQ(status("PUT", member_path("/bans/", bert.user), "{}", owner), 204u); }},
        {"unban", [&] { EXPECT_EQ(status("DELETE", member_path("/bans/", bert.user), "", owner), 204u); }},
        {"registered bot removal", [&] {
             EXPECT_EQ(status("DELETE", member_path("/bots/", robo_bot), "", owner), 204u);
         }},
        {"pending bot removal", [&] {
             EXPECT_EQ(status("DELETE", member_path("/bots/", pending_bot), "", owner), 204u);
         }},
        {"invitations created and one revoked", [&] {
             const auto first = world->post("/invites", "{}", owner.token);
             ASSERT_EQ(first.status, 201u) << first.body;
             ASSERT_EQ(world->post("/invites", "{}", owner.token).status, 201u);
             const auto id = std::stoull(first.body.substr(first.body.find("\"id\":") + 5));
             EXPECT_EQ(status("DELETE", member_path("/invites/", id), "", owner), 204u);
         }},
        {"server password set", [&] {
             EXPECT_EQ(status("PUT", "/server/password", R"({"password":"geheim-123"})", owner), 204u);
         }},
        {"a failed save and its retry", [&] {
             // Caps the database at its current page count, so the save of 400 extra sessions must
             // fail. A sign-in follows while it is still capped, then the cap is lifted. The
             // loop's save after this step must then store everything, including the changes the
             // failed save did not get to write.
             auto& store = *world->state().store;
             const auto pages = [&] {
                 std::scoped_lock lock{world->state().store_mutex};
                 auto statement = store.connection().prepare("PRAGMA page_count");
                 EXPECT_TRUE(statement->step().value());
                 return statement->column_u64(0).value();
             }();
             auto limit = [&](std::uint64_t count) {
                 std::scoped_lock lock{world->state().store_mutex};
                 ASSERT_TRUE(store.connection()
                                 .execute_batch("PRAGMA max_page_count = " + std::to_string(count))
                                 .has_value());
             };
             limit(pages);
             {
                 // A storm of sign-ins, more than the pages left can hold.
                 std::scoped_lock lock{world->state().data_mutex};
                 // These 400 sessions plus the owner's own sign-up session make the 401 checked at
                 // the end.
                 for (int i = 0; i < 400; ++i) {
                     world->state().data.sessions[sha256("sturm" + std::to_string(i))] =
                         Session{world->state().draw_id(), owner.user, static_cast<core::TimeMs>(i)};
                 }
                 // Marks the data dirty so save() has work to write and hits the page limit.
                 world->state().data_dirty = true;
             }
             EXPECT_FALSE(world->state().save().has_value());
             world->login("anna", "neues-passwort");
             limit(1073741823);
         }},
        {"leave (account deletion)", [&] {
             const std::string body = R"({"password":"neues-passwort"})";
             EXPECT_EQ(status("DELETE", "/users/@me", body, anna), 204u);
         }},
    };

    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        {
            std::scoped_lock lock{world->state().data_mutex};
            expect_indexes_match(world->state().data);
        }
        // A failing save stops the whole test, since later comparisons would only repeat that
        // failure.
        ASSERT_TRUE(world->state().save().has_value());
        expect_stored_as_full_write(world->state());
    }

    // What the operations left: anna and robo are gone with their rows, bert's account and
    // devices went with the ban and the unban; the owner's rows and the spare bot remain.
    {
        std::scoped_lock lock{world->state().data_mutex};
        const auto& data = world->state().data;
        EXPECT_TRUE(data.devices.keys_of(anna.user).empty());
        EXPECT_TRUE(data.devices.keys_of(bert.user).empty());
        EXPECT_TRUE(data.sessions.keys_of(robo.user).empty());
        // The owner is the only account left.
        EXPECT_EQ(data.accounts.size(), 1u);
        EXPECT_EQ(data.bots.size(), 1u);
        EXPECT_EQ(data.devices.keys_of(owner.user).size(), 1u);
        // 400 from the storm plus the one from the owner's sign-up.
        EXPECT_EQ(data.sessions.keys_of(owner.user).size(), 401u);
    }

    SCOPED_TRACE("load");
    // Captured from memory before the world is dropped, then compared with what loading the
    // directory produces.
    const auto before = [&] {
        std::scoped_lock lock{world->state().data_mutex};
        return persist::server_data_sections(world->state().data);
    }();
    // Drops the world, with its state, before the directory is loaded again.
    world.reset();
    auto init = loaded_init(dir.path());
    expect_indexes_match(init.data);
    EXPECT_EQ(persist::server_data_sections(init.data), before);

    SCOPED_TRACE("migration");
    // Rebuilds the loaded data as a legacy snapshot, with digests written as hex. It writes that
    // snapshot as the legacy file, migrates it into a new database and checks that loading gives
    // the same sections and a matching index.
    persist::LegacySnapshot legacy;
    legacy.version = persist::kLegacyVersion;
    legacy.next_id = init.next_id;
    legacy.next_seq = init.next_seq;
    legacy.community = init.community;
    for (const auto& [name, account] : init.data.accounts) legacy.accounts.emplace(name, account);
    for (const auto& [digest, session] : init.data.sessions) legacy.sessions.emplace_back(core::encode_hash_hex(digest), session);
    for (const auto& [digest, bot] : init.data.bot_tokens) legacy.bot_tokens.emplace_back(core::encode_hash_hex(digest), bot);
    for (const auto& [digest, invite] : init.data.invite_codes) {
        legacy.invite_codes.emplace_back(core::encode_hash_hex(digest), invite);
    }
    legacy.server_password = init.data.server_password;
    legacy.bots = init.data.bots.rows();
    legacy.devices = init.data.devices.rows();
    TempDir migrated;
    const auto text = persist::write_legacy_snapshot(legacy);
    const auto file = migrated.write(persist::kLegacyStateName, text);
    auto migration = persist::migrate_state_json(migrated / "state.db", file, text);
    ASSERT_TRUE(migration.has_value()) << migration.error().message;
    auto from_legacy = loaded_init(migrated.path());
    expect_indexes_match(from_legacy.data);
    EXPECT_EQ(persist::server_data_sections(from_legacy.data), before);

    // A state started from what was loaded saves its later changes like any other.
    auto state = AppState::create(std::move(init));
    {
        std::scoped_lock lock{state->data_mutex};
        // Removes whichever session sorts first and adds an account, so the save has both a
        // deletion and an insertion to carry.
        state->data.sessions.erase(state->data.sessions.begin()->first);
        state->data.accounts.emplace("neu", Account{4711, "$argon2id$neu"});
        state->data_dirty = true;
    }
    ASSERT_TRUE(state->save().has_value());
    expect_stored_as_full_write(*state);
}

// The table itself, where the routes cannot reach: an owner that changes, a table replaced while
// it notes its changes, and notes that outgrow the table.
TEST(MemberTables, OwnersMoveAndNotesFallBackToTheWholeTable) {
    BotTable bots;
    // Bot 2 starts without an owner, while bot 3 belongs to user 7.
    bots.emplace(2, Bot{2, "zwei", 1, 0, std::nullopt, std::nullopt, {}});
    bots.emplace(3, Bot{3, "drei", 1, 0, 7, 1, {}});
    EXPECT_EQ(bots.first_of(7)->first, 3u);
    bots.update(bots.find(2), [](Bot& bot) { bot.user = 7; });  // registers: now the first of user 7
    // With keys 2 and 3 both owned by user 7, first_of now yields 2.
    EXPECT_EQ(bots.first_of(7)->first, 2u);
    // Moving bot 3 to user 8 must take it out of user 7's keys and put it under user 8.
    bots.update(bots.find(3), [](Bot& bot) { bot.user = 8; });
    EXPECT_EQ(bots.keys_of(7), (std::set<std::uint64_t>{2}));
    EXPECT_EQ(bots.keys_of(8), (std::set<std::uint64_t>{3}));
    expect_index_matches_walk(bots, "bots");

    SessionTable sessions;
    sessions.start_noting();
    EXPECT_TRUE(sessions.take_changes().everything);  // the first take carries every row
    // a is all zero bytes and b differs from it in its first byte.
    Digest a{};
    Digest b{};
    b[0] = 1;
    sessions[a] = Session{1, 5, 0};
    // Overwriting the row under the same key moves it in the index from owner 5 to owner 6.
    sessions[a] = Session{1, 6, 0};  // the same key, another owner
    sessions.erase(b);               // nothing there: nothing noted
    EXPECT_TRUE(sessions.keys_of(5).empty());
    EXPECT_EQ(sessions.keys_of(6).size(), 1u);
    auto changes = sessions.take_changes();
    EXPECT_FALSE(changes.everything);
    // Notes are not merged: two writes to a give two entries.
    EXPECT_EQ(changes.keys, (std::vector<Digest>{a, a}));

    SessionTable other;
    other[b] = Session{2, 6, 0};
    sessions = other;  // replaced whole
    EXPECT_TRUE(sessions.take_changes().everything);
    // Noting stays on after the whole table is replaced.
    EXPECT_TRUE(sessions.noting());
    expect_index_matches_walk(sessions, "sessions");

    // The counter is a uint8_t, so i < 255 keeps it from wrapping. With i = 0 the key is all zero,
    // so it equals a; the 255 keys plus b make the 256 rows.
    for (std::uint8_t i = 0; i < 255; ++i) {
        for (int round = 0; round < 5; ++round) {
            Digest key{};
            key[1] = i;
            sessions[key] = Session{i, 9, 0};
        }
    }
    EXPECT_FALSE(sessions.take_changes().everything);  // 1275 notes for a table of 256 rows
    for (int round = 0; round < 6; ++round) {
        // Another 6 × 255 = 1530 notes for the same 256 rows; the earlier take cleared the first
        // 1275, so the limit lies between those two counts.
        for (std::uint8_t i = 0; i < 255; ++i) {
            Digest key{};
            key[1] = i;
            sessions[key] = Session{i, 9, 0};
        }
    }
    EXPECT_TRUE(sessions.take_changes().everything);  // past the table's size and the margin
}

}  // namespace
}  // namespace corvane::server
