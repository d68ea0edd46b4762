#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/json/writer.hpp"

namespace corvane::server {

// The server's messages, in their fixed order.
enum class ServerOp : std::uint8_t { hello, ready, heartbeat_ack, dispatch, resync, invalid_session, voice };

// One message as it goes out: written once, when it is made, into the compact JSON text of one
// WebSocket text frame. Queues and connections pass it on as a shared, read-only value, so a
// text that many connections receive unchanged exists once, however many send it.
struct ServerMessage {
    ServerOp op = ServerOp::hello;
    std::string text;
};

using MessagePtr = std::shared_ptr<const ServerMessage>;

// What a message waiting for one connection costs that connection: its text, and about what the
// shared handle, its control block, the record around the text and the queue's slot take beside
// it, so that a flood of small messages is weighed as well as a few large ones.
inline constexpr std::size_t kMessageOverheadBytes = 128;
inline std::size_t held_bytes(const MessagePtr& message) { return kMessageOverheadBytes + message->text.size(); }

// Writes {"op":"<name>" and whatever `body` adds, then closes the object.
template <class Body>
MessagePtr write_server_message(ServerOp op, std::string_view name, Body body) {
    constexpr std::size_t kFirstBufferBytes = 128;
    auto message = std::make_shared<ServerMessage>();
    message->op = op;
    message->text.reserve(kFirstBufferBytes);
    json::Writer w{message->text};
    w.begin_object();
    w.key("op");
    w.string(name);
    body(w);
    w.end_object();
    return message;
}

}  // namespace corvane::server
