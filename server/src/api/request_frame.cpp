/*
 * Turns each parsed HTTP request into a routed handler call and an HTTP response. request_frame
 * wraps the Router in one shared const instance and installs answer_request as the server's answer
 * callback. answer_request looks up the route and answers 404 or 405 when it fails; otherwise it
 * checks sign-in, then the numeric path id, then the body, filling a Frame as it goes. The body is
 * read here rather than by the server, so its limit can depend on the route and an Expect:
 * 100-continue can be answered first. The handler's Reply, or the first ApiError, becomes an
 * Answer that to_response converts, and a debug log line records the method, route pattern, status
 * and time.
 */
#include "server/src/api/request_frame.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/src/base/log.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaiting with this token yields the error code as a value instead of throwing, so read and write
// failures can be turned into answers.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "corvane_server";

// Only is_v4 decides the family, so a v4-mapped IPv6 address is kept as sixteen v6 bytes.
ClientAddr to_client_addr(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return ClientAddr::v4(address.to_v4().to_bytes());
    return ClientAddr::v6(address.to_v6().to_bytes());
}

// Both views share the same data and size, so nothing is copied; the result is only valid while
// the request field it points into lives.
std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// The status is cast to http::status without a check. Content-Type is set before the extra
// headers, and set replaces a field, so a Content-Type in answer.headers wins. prepare_payload
// derives Content-Length from the moved body.
http::response<http::string_body> to_response(Answer answer, unsigned version) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    for (auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = std::move(answer.body);
    response.prepare_payload();
    return response;
}

asio::awaitable<http::response<http::string_body>> answer_request(std::shared_ptr<AppState> state,
                                                                  std::shared_ptr<const Router> router,
                                                                  net::HttpExchange& exchange) {
    auto& stream = exchange.stream;
    auto& buffer = exchange.buffer;
    auto& parser = exchange.parser;
    auto& request = parser.get();
    const std::string_view path = exchange.path;
    const std::string_view query = exchange.query;

    // The clock is read only when debug logging is on; otherwise started stays a default time
    // point that is never used.
    const bool log_request = log::enabled(kLogTarget, log::Level::debug);
    const auto started = log_request ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    auto match = router->find(request.method(), path);
    // Only the route pattern reaches the log line, never the raw path, so ids and other path
    // values are not logged.
    std::string_view route_text = match ? match->pattern : std::string_view{"(unbekannte Route)"};

    Answer answer;
    // find reports three cases: no match at all (404), a path that matches but has no route for
    // this method, marked by a null route (405), and a full match.
    if (!match) {
        answer = Answer::status_only(404);
    } else if (match->route == nullptr) {
        answer = Answer::status_only(405);
    } else {
        const Route& route = *match->route;
        Frame frame;
        frame.method = view(request.method_string());
        frame.path = path;
        frame.query = query;
        std::vector<std::pair<std::string_view, std::string_view>> lines;
        // Header names and values are views into the parsed request, not copies.
        for (const auto& field : request) lines.emplace_back(view(field.name_string()), view(field.value()));
        frame.headers = net::Headers{std::move(lines)};
        frame.params = std::move(match->params);
        // Without a known peer, the frame gets a default ClientAddr.
        frame.peer = exchange.peer ? to_client_addr(*exchange.peer) : ClientAddr{};

        auto fail = [&](ApiError error) { answer = std::move(error).into_response(); };
        bool ok = true;
        // Sign-in first, then the path, the body last: the first failure is the answer.
        if (route.auth != Auth::none) {
            auto token = bearer_token(frame.headers);
            std::optional<core::UserId> user;
            if (token) user = state->session_user(*token);
            // A missing token and a token no session accepts give the same unauthorized answer,
            // and the body is then never read.
            if (!user) {
                fail(ApiError::unauthorized());
                ok = false;
            } else {
                frame.user = *user;
                // Only Auth::session routes get the SHA-256 digest of the token; other signed-in
                // routes see just the user.
                if (route.auth == Auth::session) frame.session_digest = sha256(*token);
            }
        }
        if (ok && route.path == Path::id) {
            std::optional<std::uint64_t> id;
            // An id route needs exactly one path parameter; zero or two parameters give the same
            // invalid-input answer as an id that does not parse.
            if (frame.params.size() == 1) id = parse_path_id(frame.params.front().second);
            if (!id) {
                fail(ApiError::invalid_input("ungültige ID im Pfad"));
                ok = false;
            } else {
                frame.id = *id;
            }
        }
        if (ok && route.body != Body::none) {
            if (route.body == Body::json &&
                !is_json_content_type(frame.headers.find("content-type").value_or(""))) {
                fail(ApiError::invalid_input(std::string{kContentTypeMessage}));
                ok = false;
            } else {
                const bool raw = route.body == Body::raw;
                // JSON bodies always use kMaxJsonBodyBytes. Raw routes use their fixed body_limit,
                // unless a raw.limit callback computes one from the current state.
                std::uint64_t limit = raw ? route.body_limit : kMaxJsonBodyBytes;
                if (raw && route.raw.limit) limit = route.raw.limit(*state);
                auto announced = parser.content_length();
                boost::system::error_code body_ec;
                // With a limit of 1000 and a Content-Length of 5000, the body is refused as
                // body_limit without being read. A chunked body announces no length and is stopped
                // by the parser's own limit instead.
                if (announced && *announced > limit) {
                    body_ec = http::error::body_limit;  // refused before a byte of it is read
                } else {
                    parser.body_limit(limit);
                    // The deadline is set before the possible 100 Continue write, so that write is
                    // bounded too.
                    stream.expires_after(exchange.idle_timeout);
                    if (auto expect = frame.headers.find("expect");
                        expect && net::header_name_equals(*expect, "100-continue")) {
                        // The client holds the body back until it hears that we want it.
                        http::response<http::empty_body> go_on{http::status::continue_, request.version()};
                        co_await http::async_write(stream, go_on, kAsTuple);
                    }
                    // The limit holds for each wait, not the whole body: an upload that keeps
                    // arriving is never cut, one that stalls is.
                    if (raw) {
                        body_ec = co_await net::read_large_body(stream, buffer, parser, exchange.idle_timeout);
                    } else {
                        // The loop stops at the first error and keeps its code for the answer
                        // below.
                        while (!parser.is_done()) {
                            stream.expires_after(exchange.idle_timeout);
                            auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kAsTuple);
                            if (ec) {
                                body_ec = ec;
                                break;
                            }
                        }
                    }
                }
                // Raw routes may shape their own answers: too_large receives the limit that
                // applied, and failed receives the read error's message. A raw route without such
                // a callback falls through to the generic invalid-input answer, as JSON routes do.
                if (body_ec && raw && body_ec == http::error::body_limit && route.raw.too_large) {
                    fail(route.raw.too_large(limit));
                    ok = false;
                } else if (body_ec && raw && body_ec != http::error::body_limit && route.raw.failed) {
                    fail(route.raw.failed(body_ec.message()));
                    ok = false;
                } else if (body_ec) {
                    // An overrun is reported as "length limit exceeded" and any other error by its
                    // message, both after kBufferPrefix.
                    const auto reason = body_ec == http::error::body_limit ? std::string{"length limit exceeded"}
                                                                           : body_ec.message();
                    fail(ApiError::invalid_input(std::string{kBufferPrefix} + ": " + reason));
                    ok = false;
                } else {
                    // The body is moved out of the parser, so the frame owns it.
                    frame.body = std::move(parser.get().body());
                }
            }
        }
        if (ok) {
            // Reply needs a value before the try block; starting it as an internal error matches
            // what the catch sets.
            Reply reply = core::Err{ApiError::internal()};
            try {
                // Synchronous handlers borrow the state and the frame. Asynchronous ones get the
                // shared state and the frame by value, since they may suspend past this call.
                if (auto* sync = std::get_if<SyncHandler>(&route.handler)) {
                    reply = (*sync)(*state, frame);
                } else {
                    reply = co_await std::get<AsyncHandler>(route.handler)(state, std::move(frame));
                }
            } catch (const std::exception&) {
                // A handler that throws is a fault of ours; the client gets the generic answer.
                reply = core::Err{ApiError::internal()};
            }
            if (reply) {
                answer = std::move(reply.value());
            } else {
                fail(std::move(reply.error()));
            }
        }
    }
    // Every outcome, refusal or success, is converted here with the request's HTTP version.
    auto response = to_response(std::move(answer), request.version());
    if (log_request) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        log::debug(kLogTarget, "{} {} → {} in {} ms", view(request.method_string()), route_text,
                   response.result_int(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    co_return response;
}

}  // namespace

net::HttpHandler request_frame(std::shared_ptr<AppState> state, Router router) {
    // One const router is shared by the handler and every request coroutine, so copies of the
    // handler do not copy the routes.
    auto shared = std::make_shared<const Router>(std::move(router));
    net::HttpHandler handler;
    handler.answer = [state = std::move(state), router = std::move(shared)](net::HttpExchange& exchange) {
        return answer_request(state, router, exchange);
    };
    handler.upgrade_body_limit = kMaxJsonBodyBytes;
    return handler;
}

}  // namespace corvane::server::api
