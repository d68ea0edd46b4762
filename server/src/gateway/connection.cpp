/*
 * Works out what one user may see of a community and records it on that user's GatewayConnection,
 * and registers new connections with an outgoing queue. Channels and categories come from
 * core::visible_structure through one helper that yields nothing for a non-member; conversations
 * are those whose member list names the user. One take_view overload computes the sets from the
 * community, the other copies ids from a view already built, and both refresh the member flag and
 * permissions. register_connection hands out an id and puts the queue's sending end in the shared
 * registry under the connections mutex.
 */
#include "server/src/gateway/connection.hpp"

#include <algorithm>
#include <mutex>

#include "core/src/access.hpp"
#include "core/src/permissions.hpp"
#include "server/src/base/outgoing.hpp"
#include "server/src/gateway/server_message.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::gateway {

namespace {
core::VisibleStructure visible(const core::Community& community, core::UserId user) {
    auto member = community.members.find(user);
    // A non-member gets an empty structure, so every caller's sets come out empty without a check
    // of its own.
    if (member == community.members.end()) return {};
    return core::visible_structure(community.server, member->second, community.categories, community.channels);
}
}  // namespace

std::set<core::ChannelId> visible_channels(const core::Community& community, core::UserId user) {
    return visible(community, user).channels;
}

std::set<core::CategoryId> visible_categories(const core::Community& community, core::UserId user) {
    return visible(community, user).categories;
}

std::set<core::ConversationId> visible_conversations(const core::Community& community, core::UserId user) {
    std::set<core::ConversationId> taking_part;
    if (!community.members.contains(user)) return taking_part;
    for (const auto& [id, conversation] : community.conversations) {
        if (std::ranges::find(conversation.members, user) != conversation.members.end()) {
            // The end hint makes each insert cheap when ids arrive in ascending order.
            taking_part.insert(taking_part.end(), id);
        }
    }
    return taking_part;
}

void take_view(GatewayConnection& connection, const core::Community& community) {
    auto structure = visible(community, connection.user);
    connection.channels = std::move(structure.channels);
    connection.categories = std::move(structure.categories);
    connection.conversations = visible_conversations(community, connection.user);
    connection.member = community.members.contains(connection.user);
    connection.permissions = community.base_permissions(connection.user).bits();
    connection.view_permissions = connection.permissions & kViewBits;
}

void take_view(GatewayConnection& connection, const core::Community& community, const core::CommunityView& view) {
    connection.member = community.members.contains(connection.user);
    connection.channels.clear();
    connection.categories.clear();
    connection.conversations.clear();
    for (const auto& channel : view.channels) connection.channels.insert(connection.channels.end(), channel.id);
    for (const auto& category : view.categories) connection.categories.insert(category.id);
    // Conversations are kept only for a member; channels and categories come from the view as
    // given.
    if (connection.member) {
        for (const auto& conversation : view.conversations) {
            connection.conversations.insert(connection.conversations.end(), conversation.id);
        }
    }
    connection.permissions = community.base_permissions(connection.user).bits();
    connection.view_permissions = connection.permissions & kViewBits;
}

std::pair<std::uint64_t, ConnectionReceiver> register_connection(AppState& state) {
    // fetch_add returns the value before the increment, so concurrent registrations each get a
    // different id.
    const std::uint64_t id = state.next_conn_id.fetch_add(1);
    auto [sender, receiver] = net::make_queue<MessagePtr>({kQueueLimitBytes, &held_bytes});
    {
        std::scoped_lock lock{state.connections_mutex};
        state.connections.insert_or_assign(id, std::move(sender));
    }
    return {id, std::move(receiver)};
}

}  // namespace corvane::server::gateway
