#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/community_view.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/json/writer.hpp"
#include "server/src/gateway/voice_message.hpp"

namespace corvane::server {

struct SequencedEvent;

// The server's messages, in their fixed order.
enum class ServerOp : std::uint8_t { hello, ready, heartbeat_ack, dispatch, resync, invalid_session, voice };

// One message as it goes out: written once, when it is made, into the compact JSON text of one
// WebSocket text frame. Queues and connections pass it on as a shared, read-only value, so a
// text that many connections receive unchanged exists once, however many send it.
struct ServerMessage {
    ServerOp op = ServerOp::hello;
    std::string text;
};

}  // namespace corvane::server

namespace corvane::server::gateway {

using MessagePtr = std::shared_ptr<const ServerMessage>;

inline constexpr std::uint16_t kProtocolVersion = 1;

MessagePtr write_hello(std::uint32_t heartbeat_interval_ms);
MessagePtr write_ready(core::UserId user, const core::CommunityView& view);
MessagePtr write_heartbeat_ack();
// For an event a connection rewrote for itself; what goes out unchanged takes shared_dispatch.
MessagePtr write_dispatch(std::uint64_t seq, const core::Event& event);
MessagePtr write_resync(const core::CommunityView& view);
MessagePtr write_invalid_session(std::string_view reason);
MessagePtr write_voice(const VoiceMessage& message);

// The dispatch of a published event: written by the first connection of a loop that asks for it,
// then the same text for the loop's other connections while they take that event.
MessagePtr shared_dispatch(const std::shared_ptr<const SequencedEvent>& event);

// The flat voice object: "kind" first, then the kind's fields.
void write_voice_message(json::Writer& w, const VoiceMessage& message);

}  // namespace corvane::server::gateway
