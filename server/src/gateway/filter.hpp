#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "core/src/community.hpp"
#include "core/src/community_view.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"

namespace corvane::server {
struct SequencedEvent;
}

// Decides, per connection and per published event, what the connection's client receives: the event
// as published, a copy rewritten for this member, a fresh view when its visibility changed in a way
// the event alone does not tell, or nothing. Keeps the connection's cached visibility current.
namespace corvane::server::gateway {

// The server-wide permissions that change what a member's view holds beyond channel and category
// visibility: BAN_MEMBERS, CREATE_INVITES, MANAGE_INVITES, MANAGE_FILES.
inline constexpr std::uint64_t kViewBits = 0x1c200;

// What one connection knows of its member's visibility; owned by the connection's task.
struct FilterView {
    core::UserId user = 0;
    std::set<core::Id> channels;       // channels and conversations the member may view
    std::set<core::CategoryId> categories;
    std::uint64_t view_permissions = 0;  // base permissions masked with kViewBits
    std::uint32_t intents = 0;
};

struct Filtered {
    enum class Dispatch : std::uint8_t { none, published, rewritten };
    Dispatch dispatch = Dispatch::none;
    std::optional<core::Event> rewritten;       // set exactly when dispatch is rewritten
    std::optional<core::CommunityView> resync;  // goes out after the dispatch, or alone
};

// The visible-id sets; the caller holds the community lock.
std::set<core::Id> visible_channel_ids(const core::Community& community, core::UserId user);
std::set<core::CategoryId> visible_category_ids(const core::Community& community, core::UserId user);
std::uint64_t view_permission_bits(const core::Community& community, core::UserId user);

// Takes the community lock itself, and only where the event needs it; never hold it when calling.
Filtered filter_event(std::mutex& community_mutex, const core::Community& community, FilterView& view,
                      const SequencedEvent& published);

}  // namespace corvane::server::gateway
