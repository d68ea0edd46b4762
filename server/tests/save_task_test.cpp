#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/src/app/lib.hpp"
#include "server/src/app/open_state.hpp"
#include "server/src/base/config.hpp"
#include "server/src/persist/load.hpp"
#include "server/src/state.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::TempDir;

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
        std::scoped_lock lock{(*state)->community_mutex};
        (*state)->community.name = "Erste Änderung";
        (*state)->community_dirty = true;
    }
    boost::asio::io_context io;
    boost::asio::co_spawn(io, save_task(*state), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(300));  // the first tick is due at once
    EXPECT_EQ(stored_name(dir.path()), "Erste Änderung");

    {
        std::scoped_lock lock{(*state)->community_mutex};
        (*state)->community.name = "Zweite Änderung";
        (*state)->community_dirty = true;
    }
    io.run_for(std::chrono::milliseconds(1300));  // one period later
    EXPECT_EQ(stored_name(dir.path()), "Zweite Änderung");
    EXPECT_FALSE((*state)->community_dirty.load());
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
        ASSERT_TRUE((*first)->save().has_value());
    }
    config.name = "Umbenannt";
    config.join_policy = core::JoinPolicy::open;
    auto again = open_app_state(config);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->next_id.load(), 9u);
    EXPECT_EQ((*again)->next_seq.load(), 42u);
    EXPECT_EQ((*again)->community.name, "Umbenannt");
    EXPECT_TRUE((*again)->community.voice_states.empty());
    EXPECT_EQ((*again)->community.settings.join_policy, core::JoinPolicy::invite);
    EXPECT_TRUE((*again)->data.setup_token.has_value());  // still no owner: a fresh token
    EXPECT_FALSE((*again)->community_dirty.load());       // the adjustments are not saved
}

}  // namespace
}  // namespace corvane::server
