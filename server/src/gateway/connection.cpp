#include "server/src/gateway/connection.hpp"

#include <algorithm>
#include <mutex>

#include "core/src/permissions.hpp"
#include "server/src/base/outgoing.hpp"
#include "server/src/gateway/server_message.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::gateway {

std::set<core::Id> visible_channels(const core::Community& community, core::UserId user) {
    std::set<core::Id> visible;
    for (const auto& [id, channel] : community.channels) {
        if (community.channel_permissions(user, id).contains(core::Permissions::VIEW_CHANNEL)) visible.insert(id);
    }
    for (const auto& [id, conversation] : community.conversations) {
        if (std::ranges::find(conversation.members, user) != conversation.members.end()) visible.insert(id);
    }
    return visible;
}

std::set<core::CategoryId> visible_categories(const core::Community& community, core::UserId user) {
    std::set<core::CategoryId> visible;
    for (const auto& [id, category] : community.categories) {
        if (community.can_view_category(user, id)) visible.insert(id);
    }
    return visible;
}

void take_view(GatewayConnection& connection, const core::Community& community) {
    connection.channels = visible_channels(community, connection.user);
    connection.categories = visible_categories(community, connection.user);
    connection.member = community.members.contains(connection.user);
    connection.permissions = community.base_permissions(connection.user).bits();
    connection.view_permissions = connection.permissions & kViewBits;
}

std::pair<std::uint64_t, ConnectionReceiver> register_connection(AppState& state) {
    const std::uint64_t id = state.next_conn_id.fetch_add(1);
    auto [sender, receiver] = net::make_queue<MessagePtr>({kQueueLimitBytes, &held_bytes});
    {
        std::scoped_lock lock{state.connections_mutex};
        state.connections.insert_or_assign(id, std::move(sender));
    }
    return {id, std::move(receiver)};
}

}  // namespace corvane::server::gateway
