/*
 * Checks how the gateway registers connections on the shared AppState and how it works out what
 * one user may see. register_connection hands out ids and entries in the connections map. The
 * visible_* functions and take_view fill a connection's cached channel, category and conversation
 * sets from a community, either directly or from a view already built for that user, and both
 * paths must agree.
 */
#include <set>

#include <gtest/gtest.h>

#include "core/src/view.hpp"
#include "core/tests/forms_fixture.hpp"
#include "server/src/gateway/connection.hpp"
#include "server/src/gateway/server_message.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::gateway {
namespace {

// Ids start at 1 and grow by one per registration. A new entry must take a send and must not be
// closed yet.
TEST(GatewayConnection, RegistrationHandsOutFreshIdsFromOne) {
    auto state = AppState::create(AppState::Init{});
    auto [first, first_queue] = register_connection(*state);
    auto [second, second_queue] = register_connection(*state);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // The connections map is only read while connections_mutex is held.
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

    // Identify takes the sets from the view it sends, as the community gives them.
    for (core::UserId user : {1, 7, 99}) {
        GatewayConnection from_community, from_view;
        from_community.user = from_view.user = user;
        take_view(from_community, community);
        take_view(from_view, community, core::view_for(community, user));
        EXPECT_EQ(from_view.channels, from_community.channels) << user;
        EXPECT_EQ(from_view.categories, from_community.categories) << user;
        EXPECT_EQ(from_view.conversations, from_community.conversations) << user;
        EXPECT_EQ(from_view.member, from_community.member) << user;
        EXPECT_EQ(from_view.permissions, from_community.permissions) << user;
    }
}

}  // namespace
}  // namespace corvane::server::gateway
