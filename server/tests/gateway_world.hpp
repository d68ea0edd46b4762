#pragma once

// A seeded instance served with the real top-level router and the gateway, members signed in
// directly under the locks, and a blocking WebSocket client that speaks to it as an app does.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/src/events.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/http_fixture.hpp"

namespace corvane::server::testing {

inline constexpr core::ChannelId kTextChannel = 4;  // "allgemein" of the seed
inline constexpr std::uint32_t kAllIntents = 0x1ff;

struct Member {
    core::UserId user = 0;
    std::string token;
};

class GatewayWorld {
public:
    explicit GatewayWorld(std::uint32_t heartbeat_interval_ms = 30000);

    AppState& state() { return server_.state(); }
    TestServer& server() { return server_; }
    std::uint16_t port() const { return server_.port(); }

    // The first call makes the owner.
    Member add_member(std::string_view name);
    // Commits under the community lock, as a route would.
    void commit(std::vector<core::Event> events);
    // A chat message in the seed's text channel, committed.
    void post_message(core::UserId author, std::string_view text);

private:
    TestServer server_;
};

struct CloseSeen {
    std::uint16_t code = 0;
    std::string reason;
};

class GatewayClient {
public:
    // A `receive_buffer_bytes` above 0 fixes the socket's receive buffer at about that size: the
    // kernel then holds little for a client that reads slowly.
    explicit GatewayClient(std::uint16_t port, int receive_buffer_bytes = 0);
    ~GatewayClient();

    // The next text message; none once the connection has ended (see closed()).
    std::optional<std::string> read();
    // Reads until a message starts with `prefix`; none when the connection ends first.
    std::optional<std::string> read_until(std::string_view prefix);
    void send(std::string_view text);
    void send_binary(std::string_view bytes);
    void ping();
    // hello, identify, ready; returns the ready text.
    std::string identify(const Member& member, std::uint32_t intents = kAllIntents);
    void heartbeat() { send(R"({"op":"heartbeat","d":{}})"); }
    // The Close frame the server sent, once read() has returned none.
    const std::optional<CloseSeen>& closed() const { return closed_; }

private:
    boost::asio::io_context context_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::optional<CloseSeen> closed_;
};

std::string identify_text(std::string_view token, std::uint32_t intents = kAllIntents, int version = 1);
std::string invalid_session_text(std::string_view reason);

}  // namespace corvane::server::testing
