#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "core/src/community.hpp"
#include "core/src/community_view.hpp"
#include "core/src/ids.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/net/queue.hpp"

namespace corvane::core {
class Access;
}

namespace corvane::server {
class AppState;
struct ServerMessage;
}  // namespace corvane::server

namespace corvane::server::gateway {

// BAN_MEMBERS, CREATE_INVITES, MANAGE_INVITES and MANAGE_FILES: the server-wide permissions that
// change what a member's view holds beyond channel and category visibility.
inline constexpr std::uint64_t kViewBits = 0x1c200;

// One identified connection's own record, owned by its task: no lock guards it.
struct GatewayConnection {
    std::chrono::steady_clock::time_point heartbeat_deadline;  // 4004 once it passes
    std::chrono::milliseconds heartbeat_interval{0};
    std::shared_ptr<AppState> state;
    std::uint64_t connection_id = 0;
    core::UserId user = 0;
    Digest token_hash{};                   // the session's key, checked again on each heartbeat
    // What the member may view. Channels follow the rights, conversations only their own events,
    // so the two are kept apart: a change of rights never looks at the member's conversations.
    std::set<core::ChannelId> channels;            // visible channels
    std::set<core::ConversationId> conversations;  // conversations the member takes part in
    std::set<core::CategoryId> categories;         // visible categories
    std::uint64_t view_permissions = 0;    // base permissions & kViewBits
    // The member's standing as of the last event this connection took that could change it, not
    // as it is now: what the connection passes on is judged by these and the sets above. Once the
    // member is gone, the sets are empty and the connection passes nothing on.
    bool member = false;
    std::uint64_t permissions = 0;  // base permissions, all bits
    std::uint32_t intents = 0;             // as sent
    // The snapshot of who may see what that the sets were last judged by: it shows the structure
    // as it was right before the next change of rights, so that change needs looking at only
    // where it happened. None until the first such change.
    std::shared_ptr<const core::Access> access;
    // How often a change of rights made this connection work all its sets out anew; for tests and
    // measurements.
    std::uint64_t recomputes = 0;

    bool sees(core::Id channel_or_conversation) const {
        return channels.contains(channel_or_conversation) || conversations.contains(channel_or_conversation);
    }
};

using ConnectionReceiver = net::QueueReceiver<std::shared_ptr<const ServerMessage>>;

// What one connection's own queue may hold, with what the connection took from it and has not yet
// written, before the connection counts as too slow and is closed (4005): the queue carries voice
// signalling, whose largest message is a key package relayed from a client message of at most
// 64 KiB, so this is 64 of the largest. A leader hand-over is lent from the room and has a
// budget of its own of the same size: it comes in as the connection writes, while everything held
// stays within this, and never leaves the messages sent after it without room. The members still
// waiting in it count only by small handles of their own, so a second hand-over (the connection
// moved and leads another room) finds room beside the first however much of it is held. A member
// that falls this far behind with what it was sent costs no more: its later messages are dropped
// until the connection has closed; one that stops reading holds at most this much of a hand-over
// too, beside the handles.
inline constexpr std::size_t kQueueLimitBytes = 4 * 1024 * 1024;

// The ids a member may see; the caller holds the community mutex. Channels and categories by the
// one rule of core::visible_structure; nothing for a non-member.
std::set<core::ChannelId> visible_channels(const core::Community& community, core::UserId user);
std::set<core::CategoryId> visible_categories(const core::Community& community, core::UserId user);
std::set<core::ConversationId> visible_conversations(const core::Community& community, core::UserId user);

// Fills the connection's sets, view permissions and standing for its user from the community as
// it is; the caller holds the community mutex.
void take_view(GatewayConnection& connection, const core::Community& community);
// The same from the member's view just made of that community, without working it out again.
void take_view(GatewayConnection& connection, const core::Community& community, const core::CommunityView& view);

// A fresh connection id (the first is 1) and the receiving end of its outgoing queue, whose
// sending end is now in the registry. Takes the connections mutex alone.
std::pair<std::uint64_t, ConnectionReceiver> register_connection(AppState& state);

}  // namespace corvane::server::gateway
