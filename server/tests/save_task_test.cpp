/*
 * Tests that the periodic save coroutine writes changed community state to disk, and what a
 * reopened instance keeps. Each test opens an AppState on a TempDir through open_app_state,
 * changes the community under its mutex and sets the dirty flag. It then either drives save_task
 * for bounded time or calls save directly. Finally it reads back what persist::load finds on disk.
 * The last test reopens with a changed Config to show which values come from disk and which from
 * the configuration.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/src/app/lib.hpp"
#include "server/src/app/open_state.hpp"
#include "server/src/base/config.hpp"
#include "server/src/persist/load.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/http_fixture.hpp"
#include "server/tests/lane_gate.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::TempDir;

// Loads the data directory anew, so the result reflects only what reached disk; when nothing is
// stored, a marker text is returned instead of a name so a failed comparison shows why.
std::string stored_name(const std::filesystem::path& data_dir) {
    auto loaded = persist::load(data_dir);
    EXPECT_TRUE(loaded.has_value());
    if (!loaded || !loaded->state) return "(nothing stored)";
    return loaded->state->community.name;
}

TEST(SaveTask, WritesChangesWithoutBeingAsked) {
    TempDir dir;
    Config config;
    config.data_dir = dir.path();
    auto state = open_app_state(config);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(stored_name(dir.path()), "Corvane");  // a new instance is on disk at once

    {
        // The name and the dirty flag change together under the community lock, the same lock the
        // save reads them under.
        std::scoped_lock lock{(*state)->community_mutex};
        (*state)->community.name = "Erste Änderung";
        (*state)->community_dirty = true;
    }
    boost::asio::io_context io;
    boost::asio::co_spawn(io, save_task(*state), boost::asio::detached);
    // run_for returns with the coroutine still suspended inside io, so the later run_for resumes
    // the same task instead of starting another.
    io.run_for(std::chrono::milliseconds(300));  // the first tick is due at once
    EXPECT_EQ(stored_name(dir.path()), "Erste Änderung");

    {
        std::scoped_lock lock{(*state)->community_mutex};
        (*state)->community.name = "Zweite Änderung";
        (*state)->community_dirty = true;
    }
    io.run_for(std::chrono::milliseconds(1300));  // one period later
    EXPECT_EQ(stored_name(dir.path()), "Zweite Änderung");
    // A save that wrote the change leaves the dirty flag cleared.
    EXPECT_FALSE((*state)->community_dirty.load());
}

// The save keeps its pace while every other blocking worker is busy, as during a flood of failing
// sign-ins: a change answered meanwhile is on disk about a period later.
TEST(SaveTask, SavesWhileEveryOtherBlockingWorkerIsBusy) {
    TempDir dir;
    Config config;
    config.data_dir = dir.path();
    auto state = open_app_state(config);
    ASSERT_TRUE(state.has_value()) << state.error();
    std::string setup_token;
    {
        std::scoped_lock lock{(*state)->data_mutex};
        setup_token = (*state)->data.setup_token.value_or("");
    }
    testing::TestServer server{app_router(), *state};
    boost::asio::co_spawn(server.context(), save_task(*state), boost::asio::detached);
    const auto owner = server.send("POST", "/api/v1/auth/register", {{"Content-Type", "application/json"}},
                                   R"({"username":"chef","password":"passwort123","setup_token":")" + setup_token + R"("})");
    ASSERT_TRUE(owner.has_value());
    ASSERT_EQ(owner->status, 201u) << owner->body;
    // The offset 9 is the length of the searched key, so substr starts at the token's first
    // character and stops before its closing quote.
    const auto token_at = owner->body.find(R"("token":")") + 9;
    const std::string token = owner->body.substr(token_at, owner->body.find('"', token_at) - token_at);

    // Occupies the threads of the password and files lanes; holds_every_thread confirms all are
    // taken before the rename is sent.
    testing::LaneGate busy{net::Lane::password, net::Lane::files};
    ASSERT_TRUE(busy.holds_every_thread());
    const auto renamed = server.send("PATCH", "/api/v1/server",
                                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                     R"({"name":"Nach der Flut"})");
    ASSERT_TRUE(renamed.has_value());
    ASSERT_EQ(renamed->status, 204u) << renamed->body;

    // A period and a generous margin; behind the held workers it would never arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // Polls every 50 ms until the new name is stored or 4 s pass; the expectation below then
    // reports the last stored name.
    while (stored_name(dir.path()) != "Nach der Flut" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(stored_name(dir.path()), "Nach der Flut");
}

TEST(OpenState, LoadedInstanceKeepsItsCountersAndPolicy) {
    TempDir dir;
    Config config;
    config.data_dir = dir.path();
    {
        auto first = open_app_state(config);
        ASSERT_TRUE(first.has_value());
        (*first)->next_id = 9;
        (*first)->next_seq = 42;
        {
            std::scoped_lock lock{(*first)->community_mutex};
            (*first)->community.voice_states[1] = core::VoiceState{5, false, false, false, false};
            (*first)->community_dirty = true;
        }
        // The explicit save writes the counters and voice state before this first instance goes
        // out of scope.
        ASSERT_TRUE((*first)->save().has_value());
    }
    // Config changes made after the save show that a reopen takes the name from the configuration
    // but keeps the stored join policy (invite, not open).
    config.name = "Umbenannt";
    config.join_policy = core::JoinPolicy::open;
    auto again = open_app_state(config);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->next_id.load(), 9u);
    EXPECT_EQ((*again)->next_seq.load(), 42u);
    EXPECT_EQ((*again)->community.name, "Umbenannt");
    // Voice states do not survive a reopen even though the save wrote them.
    EXPECT_TRUE((*again)->community.voice_states.empty());
    EXPECT_EQ((*again)->community.settings.join_policy, core::JoinPolicy::invite);
    EXPECT_TRUE((*again)->data.setup_token.has_value());  // still no owner: a fresh token
    EXPECT_FALSE((*again)->community_dirty.load());       // the adjustments are not saved
}

}  // namespace
}  // namespace corvane::server
