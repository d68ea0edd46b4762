#include <set>

#include <gtest/gtest.h>

#include "core/tests/forms_fixture.hpp"
#include "server/src/gateway/connection.hpp"
#include "server/src/gateway/server_message.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::gateway {
namespace {

TEST(GatewayConnection, RegistrationHandsOutFreshIdsFromOne) {
    auto state = AppState::create(AppState::Init{});
    auto [first, first_queue] = register_connection(*state);
    auto [second, second_queue] = register_connection(*state);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    std::scoped_lock lock{state->connections_mutex};
    ASSERT_EQ(state->connections.size(), 2u);
    EXPECT_TRUE(state->connections.at(first).send(write_heartbeat_ack()));
    EXPECT_FALSE(state->connections.at(first).is_closed());
}

TEST(GatewayConnection, VisibleIdsFollowPermissionsAndConversations) {
    auto community = core::forms_test::small_community();
    EXPECT_EQ(visible_channels(community, 1), (std::set<core::Id>{5, 12}));
    EXPECT_EQ(visible_categories(community, 1), (std::set<core::CategoryId>{4}));
    EXPECT_EQ(visible_conversations(community, 1), (std::set<core::Id>{60}));
    // A conversation counts although it is no channel of the channel map.
    community.conversations[61] = core::Conversation{61, {7}, std::nullopt, 0};
    EXPECT_TRUE(visible_conversations(community, 7).contains(61));
    EXPECT_FALSE(visible_conversations(community, 1).contains(61));
    EXPECT_EQ(visible_channels(community, 99), (std::set<core::Id>{})) << "no member, nothing visible";
}

}  // namespace
}  // namespace corvane::server::gateway
