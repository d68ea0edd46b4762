#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/src/result.hpp"

namespace corvane::server::net {
class Loops;
class Runtime;
}

// The HTTP/1.1 listener: one listener that deals accepted connections out to the runtime's loops in
// turn, one coroutine per connection on its loop for its whole life, keep-alive, every request handed
// to the handler it was given, and a shutdown that lets open requests finish within a bound.
namespace corvane::server::net {

// How long requests in flight get to finish once the server stops. Every wait for more of a body
// restarts the idle timeout, so a client trickling its body would otherwise hold the stop off for
// ever; a service manager kills a server that does not stop in time (`docker stop` after 10 s),
// and then the final save never runs.
inline constexpr std::chrono::seconds kShutdownGrace{5};

// One request whose header has been read and whose body has not: the handler reads as much of the
// body as it wants. A body left unread closes the connection after the answer.
struct HttpExchange {
    boost::beast::tcp_stream& stream;
    boost::beast::flat_buffer& buffer;
    boost::beast::http::request_parser<boost::beast::http::string_body>& parser;
    std::optional<boost::asio::ip::tcp::endpoint> peer;  // none when the socket could not tell
    std::string_view path;                                // the target without the query
    std::string_view query;                               // after '?', empty when none
    std::chrono::milliseconds idle_timeout;               // for each wait on the stream
};

// What the server does with requests: answers each one (the server sets keep-alive and writes it),
// and how much body a request that is taken over by an upgrade may carry.
struct HttpHandler {
    std::function<boost::asio::awaitable<boost::beast::http::response<boost::beast::http::string_body>>(HttpExchange&)>
        answer;
    std::uint64_t upgrade_body_limit = 0;
};

// Reads the rest of a request body the way http::async_read does, but in reads of up to 1 MiB.
boost::asio::awaitable<boost::system::error_code> read_large_body(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::string_body>& parser, std::chrono::milliseconds idle_timeout);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    // Takes over a connection whose request asked for another protocol (the WebSocket gateway).
    // The string holds what the client sent right behind the request and was read with it: the
    // new protocol's first bytes, to be taken before anything still on the socket.
    using UpgradeHandler =
        std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, Request, std::string)>;

    // Binds and listens; the error text is the system's ("Address already in use").
    static core::Result<std::shared_ptr<HttpServer>, std::string> bind(Runtime& runtime,
                                                                     boost::asio::ip::tcp::endpoint endpoint,
                                                                     HttpHandler handler);

    // GET requests for this exact path go to the upgrade handler instead of the request handler.
    void add_upgrade(std::string path, UpgradeHandler handler);

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    void start();
    // Stops accepting, closes idle keep-alive connections, lets requests in flight be answered
    // within `grace`, closes the connections still open after it and gives up on the password and
    // file work their handlers wait for, and returns once no connection is left. Tests shorten
    // the grace.
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace = kShutdownGrace);
    std::size_t open_connections() const { return open_.load(); }
    // How long a request header may take, and how long any single wait for more of a body or for
    // the peer to take an answer may last; 30 s. Tests shorten it, also while serving: each request
    // takes the value once, at its start.
    void set_idle_timeout(std::chrono::milliseconds timeout) {
        idle_timeout_.store(timeout, std::memory_order_relaxed);
    }

    // The acceptor must live on one of the runtime's loops. The server shares the loops, so it may
    // be destroyed after the runtime, once that has stopped them.
    HttpServer(Runtime& runtime, boost::asio::ip::tcp::acceptor acceptor, HttpHandler handler);

private:
    struct Connection;
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::beast::tcp_stream stream, std::shared_ptr<Connection> connection);

    // First, so it goes last: the acceptor and the connections' executors belong to these loops.
    std::shared_ptr<Loops> loops_;
    boost::asio::ip::tcp::acceptor acceptor_;
    HttpHandler handler_;
    std::map<std::string, UpgradeHandler, std::less<>> upgrades_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::chrono::milliseconds> idle_timeout_{std::chrono::seconds(30)};
    std::mutex connections_mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t next_connection_ = 1;
};

}  // namespace corvane::server::net
