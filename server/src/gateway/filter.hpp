#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/src/community.hpp"
#include "core/src/community_view.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "server/src/gateway/connection.hpp"

namespace corvane::server {
struct SequencedEvent;
}

// Decides, per connection and per published event, what the connection's client receives: the event
// as published, a copy rewritten for this member, a fresh view when its visibility changed in a way
// the event alone does not tell, or nothing. Keeps the connection's cached visibility current.
namespace corvane::server::gateway {

struct Filtered {
    enum class Dispatch : std::uint8_t { none, published, rewritten };
    Dispatch dispatch = Dispatch::none;
    std::optional<core::Event> rewritten;       // set exactly when dispatch is rewritten
    std::optional<core::CommunityView> resync;  // goes out after the dispatch, or alone
};

// Takes the community lock itself, and only to build a resync (or to judge a view-changing event
// published without its snapshot); never hold it when calling. Reads and keeps current the
// connection's channels, categories, view permissions and standing, each as of the event.
Filtered filter_event(std::mutex& community_mutex, const core::Community& community, GatewayConnection& connection,
                      const SequencedEvent& published);

}  // namespace corvane::server::gateway
