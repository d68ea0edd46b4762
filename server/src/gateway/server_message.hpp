#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/community_view.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/json/writer.hpp"
#include "server/src/base/outgoing.hpp"
#include "server/src/state/voice_json.hpp"

namespace corvane::server {
struct SequencedEvent;
}  // namespace corvane::server

namespace corvane::server::gateway {

using server::MessagePtr;

inline constexpr std::uint16_t kProtocolVersion = 1;

MessagePtr write_hello(std::uint32_t heartbeat_interval_ms);
MessagePtr write_ready(core::UserId user, const core::CommunityView& view);
MessagePtr write_heartbeat_ack();
// For an event a connection rewrote for itself; what goes out unchanged takes shared_dispatch.
MessagePtr write_dispatch(std::uint64_t seq, const core::Event& event);
MessagePtr write_resync(const core::CommunityView& view);
MessagePtr write_invalid_session(std::string_view reason);

// The dispatch of a published event: written by the first connection of a loop that asks for it,
// then the same text for the loop's other connections while they take that event.
MessagePtr shared_dispatch(const std::shared_ptr<const SequencedEvent>& event);

}  // namespace corvane::server::gateway
