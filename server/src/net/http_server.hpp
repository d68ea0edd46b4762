#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/src/result.hpp"
#include "server/src/api/mod.hpp"

namespace corvane::server {
class AppState;
}
namespace corvane::server::net {
class Runtime;
}

// The HTTP/1.1 listener: one listener that deals accepted connections out to the runtime's loops in
// turn, one coroutine per connection on its loop for its whole life, keep-alive, the request frame
// around every routed handler, and a shutdown that lets open connections finish.
namespace corvane::server::net {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    // Takes over a connection whose request asked for another protocol (the WebSocket gateway).
    using UpgradeHandler = std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, Request,
                                                                      std::shared_ptr<AppState>)>;

    // Binds and listens; the error text is the system's ("Address already in use").
    static core::Result<std::shared_ptr<HttpServer>, std::string> bind(Runtime& runtime,
                                                                     boost::asio::ip::tcp::endpoint endpoint,
                                                                     std::shared_ptr<AppState> state,
                                                                     api::Router router);

    // GET requests for this exact path go to the handler instead of the router.
    void add_upgrade(std::string path, UpgradeHandler handler);

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    void start();
    // Stops accepting, closes idle keep-alive connections, lets requests in flight be answered,
    // and returns once no connection is left.
    boost::asio::awaitable<void> shutdown();
    std::size_t open_connections() const { return open_.load(); }
    // How long a request header may take, and how long any single wait for more of a body or for
    // the peer to take an answer may last; 30 s. Tests shorten it.
    void set_idle_timeout(std::chrono::milliseconds timeout) { idle_timeout_ = timeout; }

    // The acceptor must live on one of the runtime's loops; the runtime outlives the server.
    HttpServer(Runtime& runtime, boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<AppState> state,
               api::Router router);

private:
    struct Connection;
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::beast::tcp_stream stream, std::shared_ptr<Connection> connection);

    Runtime& runtime_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<AppState> state_;
    api::Router router_;
    std::map<std::string, UpgradeHandler, std::less<>> upgrades_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> open_{0};
    std::chrono::milliseconds idle_timeout_{std::chrono::seconds(30)};
    std::mutex connections_mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t next_connection_ = 1;
};

}  // namespace corvane::server::net
