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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/src/log.hpp"
#include "server/src/net/runtime.hpp"
#include "server/src/state.hpp"

namespace corvane::server::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "corvane_server";

ClientAddr to_client_addr(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return ClientAddr::v4(address.to_v4().to_bytes());
    return ClientAddr::v6(address.to_v6().to_bytes());
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

http::response<http::string_body> to_response(Answer answer, unsigned version) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    for (auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = std::move(answer.body);
    response.prepare_payload();
    return response;
}

constexpr std::size_t kLargeReadBytes = 1024 * 1024;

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

struct FrameOutcome {
    Answer answer;
    bool close = false;  // the body was left unread, so the byte stream cannot be reused
};

}  // namespace

struct HttpServer::Connection {
    asio::any_io_executor executor;  // the connection's loop
    // Touched only on that loop.
    beast::tcp_stream* stream = nullptr;
    bool idle = true;  // waiting for the next request's first bytes
};

HttpServer::HttpServer(Runtime& runtime, tcp::acceptor acceptor, std::shared_ptr<AppState> state, api::Router router)
    : runtime_(runtime),
      acceptor_(std::move(acceptor)),
      state_(std::move(state)),
      router_(std::move(router)) {}

core::Result<std::shared_ptr<HttpServer>, std::string> HttpServer::bind(Runtime& runtime, tcp::endpoint endpoint,
                                                                      std::shared_ptr<AppState> state,
                                                                      api::Router router) {
    tcp::acceptor acceptor{runtime.shard(0)};
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Err{ec.message()};
    return std::make_shared<HttpServer>(runtime, std::move(acceptor), std::move(state), std::move(router));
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
        auto [ec, socket] = co_await acceptor_.async_accept(runtime_.next_shard(), kAsTuple);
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

asio::awaitable<void> HttpServer::shutdown() {
    stopping_ = true;
    // Closing the acceptor on its own loop ends the accept loop.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
    });
    asio::steady_timer timer{co_await asio::this_coro::executor};
    while (open_.load() > 0) {
        {
            // A connection waiting for its next request is closed now; one in the middle of a
            // request answers it and then closes because stopping_ is set. Repeated, since a
            // connection may turn idle between two rounds.
            std::scoped_lock lock{connections_mutex_};
            for (auto& entry : connections_) {
                auto connection = entry.second;  // a named copy: older compilers cannot capture a binding
                asio::post(connection->executor, [connection] {
                    if (connection->stream && connection->idle) connection->stream->socket().cancel();
                });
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

    ClientAddr peer;
    {
        boost::system::error_code ec;
        auto endpoint = stream.socket().remote_endpoint(ec);
        if (!ec) peer = to_client_addr(endpoint);
    }
    beast::flat_buffer buffer;
    while (!stopping_) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);  // the route decides once it is known
        connection->idle = true;
        stream.expires_after(idle_timeout_);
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
                parser.body_limit(api::kMaxJsonBodyBytes);
                auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
                if (body_ec) co_return;
                stream.expires_never();
                connection->stream = nullptr;
                // The gateway owns the connection from here on, on the same loop. It lives
                // outside this server's count, so shutdown does not wait for long-lived sockets.
                auto executor = stream.get_executor();
                asio::co_spawn(executor, upgrade->second(std::move(stream), parser.release(), state_), asio::detached);
                co_return;
            }
        }

        const bool log_request = log::enabled(kLogTarget, log::Level::debug);
        const auto started = log_request ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        auto match = router_.find(request.method(), path);
        std::string_view route_text = match ? match->pattern : std::string_view{"(unbekannte Route)"};

        FrameOutcome outcome;
        if (!match) {
            outcome.answer = Answer::status_only(404);
        } else if (match->route == nullptr) {
            outcome.answer = Answer::status_only(405);
        } else {
            const api::Route& route = *match->route;
            api::Frame frame;
            frame.method = view(request.method_string());
            frame.path = path;
            frame.query = query;
            std::vector<std::pair<std::string_view, std::string_view>> lines;
            for (const auto& field : request) lines.emplace_back(view(field.name_string()), view(field.value()));
            frame.headers = Headers{std::move(lines)};
            frame.params = std::move(match->params);
            frame.peer = peer;

            auto fail = [&](ApiError error) { outcome.answer = std::move(error).into_response(); };
            bool ok = true;
            // Sign-in first, then the path, the body last: the first failure is the answer.
            if (route.auth != api::Auth::none) {
                auto token = bearer_token(frame.headers);
                std::optional<core::UserId> user;
                if (token) user = state_->session_user(*token);
                if (!user) {
                    fail(ApiError::unauthorized());
                    ok = false;
                } else {
                    frame.user = *user;
                    if (route.auth == api::Auth::session) frame.session_digest = sha256(*token);
                }
            }
            if (ok && route.path == api::Path::id) {
                std::optional<std::uint64_t> id;
                if (frame.params.size() == 1) id = api::parse_path_id(frame.params.front().second);
                if (!id) {
                    fail(ApiError::invalid_input("ungültige ID im Pfad"));
                    ok = false;
                } else {
                    frame.id = *id;
                }
            }
            if (ok && route.body != api::Body::none) {
                if (route.body == api::Body::json &&
                    !api::is_json_content_type(frame.headers.find("content-type").value_or(""))) {
                    fail(ApiError::invalid_input(std::string{api::kContentTypeMessage}));
                    ok = false;
                } else {
                    const bool raw = route.body == api::Body::raw;
                    std::uint64_t limit = raw ? route.body_limit : api::kMaxJsonBodyBytes;
                    if (raw && route.raw.limit) limit = route.raw.limit(*state_);
                    auto announced = parser.content_length();
                    boost::system::error_code body_ec;
                    if (announced && *announced > limit) {
                        body_ec = http::error::body_limit;  // refused before a byte of it is read
                    } else {
                        parser.body_limit(limit);
                        stream.expires_after(idle_timeout_);
                        if (auto expect = frame.headers.find("expect");
                            expect && net::header_name_equals(*expect, "100-continue")) {
                            // The client holds the body back until it hears that we want it.
                            http::response<http::empty_body> go_on{http::status::continue_, request.version()};
                            co_await http::async_write(stream, go_on, kAsTuple);
                        }
                        // The limit holds for each wait, not the whole body: an upload that keeps
                        // arriving is never cut, one that stalls is.
                        if (raw) {
                            body_ec = co_await read_large_body(stream, buffer, parser, idle_timeout_);
                        } else {
                            while (!parser.is_done()) {
                                stream.expires_after(idle_timeout_);
                                auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kAsTuple);
                                if (ec) {
                                    body_ec = ec;
                                    break;
                                }
                            }
                        }
                    }
                    if (body_ec && raw && body_ec == http::error::body_limit && route.raw.too_large) {
                        fail(route.raw.too_large(limit));
                        ok = false;
                    } else if (body_ec && raw && body_ec != http::error::body_limit && route.raw.failed) {
                        fail(route.raw.failed(body_ec.message()));
                        ok = false;
                    } else if (body_ec) {
                        const auto reason = body_ec == http::error::body_limit ? std::string{"length limit exceeded"}
                                                                               : body_ec.message();
                        fail(ApiError::invalid_input(std::string{api::kBufferPrefix} + ": " + reason));
                        ok = false;
                    } else {
                        frame.body = std::move(parser.get().body());
                    }
                }
            }
            if (ok) {
                api::Reply reply = core::Err{ApiError::internal()};
                try {
                    if (auto* sync = std::get_if<api::SyncHandler>(&route.handler)) {
                        reply = (*sync)(*state_, frame);
                    } else {
                        reply = co_await std::get<api::AsyncHandler>(route.handler)(state_, std::move(frame));
                    }
                } catch (const std::exception&) {
                    // A handler that throws is a fault of ours; the client gets the generic answer.
                    reply = core::Err{ApiError::internal()};
                }
                if (reply) {
                    outcome.answer = std::move(reply.value());
                } else {
                    fail(std::move(reply.error()));
                }
            }
        }
        outcome.close = !parser.is_done();

        auto response = to_response(std::move(outcome.answer), request.version());
        response.keep_alive(request.keep_alive() && !outcome.close && !stopping_);
        if (log_request) {
            const auto elapsed = std::chrono::steady_clock::now() - started;
            log::debug(kLogTarget, "{} {} → {} in {} ms", view(request.method_string()), route_text,
                       response.result_int(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        }
        stream.expires_after(idle_timeout_);
        auto [write_ec, write_n] = co_await http::async_write(stream, response, kAsTuple);
        if (write_ec || !response.keep_alive()) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace corvane::server::net
