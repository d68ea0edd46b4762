#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/src/ids.hpp"
#include "server/src/net/http_server.hpp"

namespace corvane::server {
class AppState;
}

// The live WebSocket at /gateway: hello, identify, ready, then every change the member may see
// until the client leaves or a rule closes the connection.
namespace corvane::server::gateway {

inline constexpr std::string_view kGatewayPath = "/gateway";
inline constexpr std::size_t kMaxMessageBytes = 65536;

// Takes over an HTTP connection that asked for the WebSocket upgrade; refuses a request that is
// no valid opening handshake with a plain HTTP answer. `already_read` are the client's bytes that
// came in behind the request, its first frames.
boost::asio::awaitable<void> upgrade(boost::beast::tcp_stream stream, net::HttpServer::Request request,
                                     std::string already_read, std::shared_ptr<AppState> state);

// Hands GET /gateway of this server to the gateway, serving connections from this state.
void install(net::HttpServer& server, std::shared_ptr<AppState> state);

// Counts a bot's gateway connections; a user that is no bot changes nothing. Takes the data lock.
void record_bot_connection(AppState& state, core::UserId user, bool connected);

}  // namespace corvane::server::gateway
