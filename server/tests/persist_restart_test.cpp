/*
 * Restart test through open_app_state: three opens of one data directory in turn. The first run
 * stops without changes, which shows the seeded instance is already on disk. The second adds one
 * message and saves. The third checks that the message and the id counter came back.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/src/message.hpp"
#include "server/src/app/open_state.hpp"
#include "server/src/base/config.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::TempDir;

// Records a failed open as a test failure and returns nullptr, so each caller asserts non-null
// before use.
std::shared_ptr<AppState> open_ok(const Config& config) {
    auto state = open_app_state(config);
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error());
    return state ? state.value() : nullptr;
}

// What a member did in one run is there in the next, by way of the save and the load.
TEST(Restart, SavedChangesSurviveAndANewInstanceIsWrittenAtOnce) {
    TempDir dir;
    Config config;
    config.data_dir = dir.path();
    core::MessageId id = 0;
    {
        auto state = open_ok(config);
        ASSERT_NE(state, nullptr);
        // Stopped before any change: the seeded instance is already complete on disk.
    }
    {
        auto state = open_ok(config);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->community.channels.size(), 2u);
        // 6 is the counter the first run stored after the seeded ids 1 to 5.
        EXPECT_EQ(state->next_id.load(), 6u);
        {
            // Locks are taken as community, data, pending. The message goes into the data, and its
            // (channel, id) note goes into pending, which tells save which row to write.
            std::scoped_lock lock{state->community_mutex};
            id = state->draw_id();
            core::Message message;
            message.id = id;
            message.channel = 4;
            message.author = 1;
            message.body = core::Plaintext{"Hallo"};
            std::scoped_lock data_lock{state->data_mutex};
            std::scoped_lock pending_lock{state->pending_mutex};
            state->data.messages[4].push_back(message);
            state->pending.messages.emplace(4, id);
        }
        auto saved = state->save();
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
    }
    auto state = open_ok(config);
    ASSERT_NE(state, nullptr);
    // The draw moved next_id past id, and the save stored the counter with the row, so the new run
    // continues at id + 1.
    EXPECT_EQ(state->next_id.load(), id + 1);
    ASSERT_EQ(state->data.messages.at(4).size(), 1u);
    EXPECT_EQ(std::get<core::Plaintext>(state->data.messages.at(4)[0].body).text, "Hallo");
}

}  // namespace
}  // namespace corvane::server
