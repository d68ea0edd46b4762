#include "server/src/net/http_server.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/src/net/blocking.hpp"
#include "server/src/net/runtime.hpp"

namespace corvane::server::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

constexpr std::size_t kLargeReadBytes = 1024 * 1024;

}  // namespace

// Reads the rest of a request body the way http::async_read does, but in reads of up to 1 MiB
// instead of 64 KiB: every read on a stream with a deadline arms and cancels a timer, and for
// uploads of many megabytes that bookkeeping, not the copying, set the pace. The parser still
// applies its body limit to every chunk it is given.
asio::awaitable<boost::system::error_code> read_large_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                          http::request_parser<http::string_body>& parser,
                                                          std::chrono::milliseconds idle_timeout) {
    parser.eager(true);
    bool need_more = buffer.size() == 0;
    while (!parser.is_done()) {
        if (need_more) {
            stream.expires_after(idle_timeout);  // per read: a body that keeps arriving is never cut
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kLargeReadBytes), kAsTuple);
            if (ec == asio::error::eof) {
                boost::system::error_code eof_ec;
                parser.put_eof(eof_ec);  // a body cut short: partial_message
                co_return eof_ec ? eof_ec : boost::system::error_code{http::error::partial_message};
            }
            if (ec) co_return ec;
            buffer.commit(n);
        }
        boost::system::error_code put_ec;
        const std::size_t used = parser.put(buffer.data(), put_ec);
        buffer.consume(used);
        if (put_ec && put_ec != http::error::need_more) co_return put_ec;
        need_more = put_ec == http::error::need_more || used == 0 || buffer.size() == 0;
    }
    co_return boost::system::error_code{};
}

struct HttpServer::Connection {
    asio::any_io_executor executor;  // the connection's loop
    // Touched only on that loop.
    beast::tcp_stream* stream = nullptr;
    bool idle = true;  // waiting for the next request's first bytes
};

HttpServer::HttpServer(Runtime& runtime, tcp::acceptor acceptor, HttpHandler handler)
    : loops_(runtime.loops()), acceptor_(std::move(acceptor)), handler_(std::move(handler)) {}

core::Result<std::shared_ptr<HttpServer>, std::string> HttpServer::bind(Runtime& runtime, tcp::endpoint endpoint,
                                                                      HttpHandler handler) {
    tcp::acceptor acceptor{runtime.shard(0)};
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Err{ec.message()};
    return std::make_shared<HttpServer>(runtime, std::move(acceptor), std::move(handler));
}

void HttpServer::add_upgrade(std::string path, UpgradeHandler handler) {
    upgrades_.emplace(std::move(path), std::move(handler));
}

tcp::endpoint HttpServer::local_endpoint() const { return acceptor_.local_endpoint(); }

void HttpServer::start() {
    asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                   asio::detached);
}

asio::awaitable<void> HttpServer::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        // The connection lives on the next loop in turn, with everything it owns.
        auto [ec, socket] = co_await acceptor_.async_accept(loops_->next_shard(), kAsTuple);
        if (ec == asio::error::operation_aborted || stopping_) co_return;  // listener closed
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning on the same error.
            asio::steady_timer pause{acceptor_.get_executor(), std::chrono::milliseconds(50)};
            co_await pause.async_wait(kAsTuple);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->executor = socket.get_executor();
        std::uint64_t id = 0;
        {
            std::scoped_lock lock{connections_mutex_};
            id = next_connection_++;
            connections_.emplace(id, connection);
        }
        ++open_;
        auto executor = socket.get_executor();  // taken before the socket moves below
        asio::co_spawn(
            executor,
            [self, connection, id, stream = beast::tcp_stream{std::move(socket)}]() mutable -> asio::awaitable<void> {
                co_await self->serve(std::move(stream), connection);
                {
                    std::scoped_lock lock{self->connections_mutex_};
                    self->connections_.erase(id);
                }
                --self->open_;
            },
            asio::detached);
    }
}

asio::awaitable<void> HttpServer::shutdown(std::chrono::milliseconds grace) {
    stopping_ = true;
    const auto cut_at = std::chrono::steady_clock::now() + grace;
    // Closing the acceptor on its own loop ends the accept loop.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
    });
    asio::steady_timer timer{co_await asio::this_coro::executor};
    while (open_.load() > 0) {
        const bool cut = std::chrono::steady_clock::now() >= cut_at;
        {
            // A connection waiting for its next request is closed now; one in the middle of a
            // request answers it and then closes because stopping_ is set. Repeated, since a
            // connection may turn idle between two rounds. Once the grace is over, every
            // connection is closed: its pending read or write fails at once, and so does every
            // later one, so a handler still running finds its answer undeliverable and ends.
            std::scoped_lock lock{connections_mutex_};
            for (auto& entry : connections_) {
                auto connection = entry.second;  // a named copy: older compilers cannot capture a binding
                asio::post(connection->executor, [connection, cut] {
                    if (!connection->stream) return;
                    boost::system::error_code ignored;
                    if (cut) {
                        connection->stream->socket().close(ignored);
                    } else if (connection->idle) {
                        connection->stream->socket().cancel(ignored);
                    }
                });
            }
        }
        if (cut) {
            // A handler waiting for a password check or a file's bytes would hold its connection
            // until that work has had its turn, behind everything queued before it. It resumes
            // now without a result instead: the work is dropped if it has not started, or left to
            // finish unheard. The save's lane is left alone: the final save waits for that anyway.
            for (std::size_t i = 0; i < loops_->size(); ++i) {
                abandon_blocking(loops_->shard(i), {Lane::password, Lane::files});
            }
        }
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(kAsTuple);
    }
}

asio::awaitable<void> HttpServer::serve(beast::tcp_stream stream, std::shared_ptr<Connection> connection) {
    connection->stream = &stream;
    struct Detach {
        std::shared_ptr<Connection> connection;
        ~Detach() { connection->stream = nullptr; }
    } detach{connection};

    // Set up here, on the connection's own loop, so the one listener only accepts.
    std::optional<tcp::endpoint> peer;
    {
        boost::system::error_code ec;
        auto endpoint = stream.socket().remote_endpoint(ec);
        if (!ec) peer = endpoint;
        // Answers and gateway frames are each written whole, so holding a small write back to
        // fill a segment only delays it: a frame sent while the client has not yet acknowledged
        // the one before would wait out the client's delayed acknowledgement, 40 ms on Linux.
        stream.socket().set_option(tcp::no_delay(true), ec);  // a socket that refuses still serves
    }
    beast::flat_buffer buffer;
    while (!stopping_) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);  // the route decides once it is known
        const auto idle_timeout = idle_timeout_.load(std::memory_order_relaxed);
        connection->idle = true;
        stream.expires_after(idle_timeout);
        auto [read_ec, read_n] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
        connection->idle = false;
        if (read_ec) co_return;  // peer closed, timed out, shutdown, or not HTTP

        auto& request = parser.get();
        const std::string_view target = view(request.target());
        const auto query_at = target.find('?');
        const std::string_view path = target.substr(0, query_at);
        const std::string_view query = query_at == std::string_view::npos ? std::string_view{} : target.substr(query_at + 1);

        if (request.method() == http::verb::get) {
            if (auto upgrade = upgrades_.find(path); upgrade != upgrades_.end()) {
                parser.body_limit(handler_.upgrade_body_limit);
                auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
                if (body_ec) co_return;
                stream.expires_never();
                connection->stream = nullptr;
                // A client need not wait for the answer before its first frames, so they may have
                // come in with the request; they go along rather than be lost with the buffer.
                std::string already_read = beast::buffers_to_string(buffer.data());
                // The gateway owns the connection from here on, on the same loop. It lives
                // outside this server's count, so shutdown does not wait for long-lived sockets.
                auto executor = stream.get_executor();
                asio::co_spawn(executor,
                               upgrade->second(std::move(stream), parser.release(), std::move(already_read)),
                               asio::detached);
                co_return;
            }
        }

        HttpExchange exchange{stream, buffer, parser, peer, path, query, idle_timeout};
        auto response = co_await handler_.answer(exchange);
        response.keep_alive(request.keep_alive() && parser.is_done() && !stopping_);
        stream.expires_after(idle_timeout);
        auto [write_ec, write_n] = co_await http::async_write(stream, response, kAsTuple);
        if (write_ec || !response.keep_alive()) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace corvane::server::net
