/*
 * Runs an HTTP server in process with a small router of test handlers and checks what happens to a
 * request before and around its handler. It covers the order of the sign-in, path-id and body
 * checks and their fixed error texts, the body size limit including chunked bodies, keep-alive and
 * 100-continue, and how shutdown treats open, idle, trickling and upgraded connections. Each test
 * builds its own TestServer from test_router(). Requests are sent through server.send, as raw
 * bytes, or through a TestClient socket that writes and reads one reply at a time.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/src/api/blocking.hpp"
#include "server/tests/http_fixture.hpp"

namespace corvane::server {
namespace {

using api::Auth;
using api::Body;
using api::Path;
using api::Verb;
using testing::TestClient;
using testing::TestServer;

// Stands in for a record reader: {"n":<digits>} only.
core::Result<std::uint64_t, api::JsonReadError> read_n(std::string_view text) {
    using Kind = api::JsonReadError::Kind;
    // Brace checks come first, so an empty body or a lone "{" gives the syntax error and never
    // reaches the key check.
    if (text.empty() || text.front() != '{' || text.back() != '}') {
        return core::Err{api::JsonReadError{Kind::syntax, "expected value at line 1 column 1"}};
    }
    constexpr std::string_view kKey = R"({"n":)";
    if (!text.starts_with(kKey)) return core::Err{api::JsonReadError{Kind::data, "missing field `n`"}};
    // After the two checks above the text has at least six characters, so this length cannot
    // underflow. For example, `{"n":3}` yields "3", with the closing brace dropped.
    auto digits = text.substr(kKey.size(), text.size() - kKey.size() - 1);
    // Uses the path-id parser, so leading zeros are accepted; the body-limit test relies on this.
    auto n = api::parse_path_id(digits);
    if (!n) return core::Err{api::JsonReadError{Kind::data, "invalid type"}};
    return *n;
}

api::Reply put_thing(AppState&, api::Frame& frame) {
    // The error texts the cases expect put a prefix before read_n's message, "Failed to parse…"
    // for syntax and "Failed to deserialize…" for data.
    auto n = api::read_json_with<std::uint64_t>(frame.body, read_n);
    if (!n) return core::Err{n.error()};
    // Echoes frame.user and frame.id, which are filled before the handler runs, together with n,
    // so one reply shows what every check produced.
    return api::Answer::json("{\"user\":" + std::to_string(frame.user) + ",\"id\":" + std::to_string(frame.id) +
                             ",\"n\":" + std::to_string(*n) + "}");
}

api::Reply text(std::string body) { return api::Answer{200, "text/plain", std::move(body), {}}; }

// Waits 300 ms on a timer of the connection's executor without holding a thread, so the shutdown
// test can catch a request still inside its handler.
boost::asio::awaitable<api::Reply> slow(std::shared_ptr<AppState>, api::Frame) {
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor};
    timer.expires_after(std::chrono::milliseconds(300));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return text("slow");
}

boost::asio::awaitable<api::Reply> blocking_fails(std::shared_ptr<AppState>, api::Frame) {
    // The exception thrown in the lane's work comes back as an error outcome; the matching case
    // expects 500 with the "internal" code.
    auto outcome = co_await api::run_blocking(net::Lane::files, []() -> int { throw std::runtime_error("kaputt"); });
    if (!outcome) co_return core::Err{outcome.error()};
    co_return text("unreachable");
}

boost::asio::awaitable<api::Reply> blocking_works(std::shared_ptr<AppState>, api::Frame) {
    auto outcome = co_await api::run_blocking(net::Lane::files, [] { return std::string{"from the pool"}; });
    if (!outcome) co_return core::Err{outcome.error()};
    co_return text(outcome.value());
}

// Inner routes are nested under /api/v1, and /health sits at the top without sign-in. Both
// "/files/usage" and "/files/{id}" answer GET, and the cases expect the literal to win.
api::Router test_router() {
    api::Router inner;
    inner.add({.method = Verb::put, .pattern = "/things/{id}", .auth = Auth::user, .path = Path::id,
               .body = Body::json, .handler = put_thing});
    inner.add({.method = Verb::get, .pattern = "/files/usage", .auth = Auth::user,
               .handler = [](AppState&, api::Frame&) { return text("usage"); }});
    inner.add({.method = Verb::get, .pattern = "/files/{id}", .auth = Auth::user, .path = Path::id,
               .handler = [](AppState&, api::Frame& f) { return text("file " + std::to_string(f.id)); }});
    inner.add({.method = Verb::delete_, .pattern = "/files/{id}", .auth = Auth::user, .path = Path::id,
               .handler = [](AppState&, api::Frame&) { return api::Reply{api::Answer::no_content()}; }});
    inner.add({.method = Verb::get, .pattern = "/slow", .handler = slow});
    // Has its own 1 MiB limit; the JSON route sets none, and the tests show 2 MiB as its limit.
    inner.add({.method = Verb::post, .pattern = "/upload", .body = Body::raw, .body_limit = 1024 * 1024,
               .handler = [](AppState&, api::Frame& f) { return text(std::to_string(f.body.size())); }});
    inner.add({.method = Verb::get, .pattern = "/blocking/fails", .handler = blocking_fails});
    inner.add({.method = Verb::get, .pattern = "/blocking/works", .handler = blocking_works});
    api::Router top;
    top.add({.method = Verb::get, .pattern = "/health", .handler = [](AppState&, api::Frame&) {
                 return api::Reply{api::health()};
             }});
    top.nest("/api/v1", inner);
    return top;
}

// The answers show this token as user 42.
const std::pair<std::string, std::string> kAuth{"Authorization", "Bearer secret-token"};
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

// Inserts the texts without escaping, so `code` and `message` must hold no quote or backslash.
std::string error_json(std::string_view code, std::string_view message) {
    return R"({"code":")" + std::string{code} + R"(","message":")" + std::string{message} + "\"}";
}

struct FrameCase {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string answer;
};

TEST(RequestFrame, ExtractorsRunInOrderAndAnswerWithFixedTexts) {
    TestServer server{test_router()};
    const std::string unauthorized = error_json("unauthorized", "nicht angemeldet");
    const std::string bad_id = error_json("invalid_input", "ungültige ID im Pfad");
    // Together the first cases fix the order of checks: sign-in first (401 even with a bad path or
    // body), then the path id, then the content type and body. A 404 or 405 carries an empty body.
    const std::vector<FrameCase> cases = {
        {"valid request", "PUT", "/api/v1/things/7", {kAuth, kJson}, R"({"n":3})", 200,
         R"({"user":42,"id":7,"n":3})"},
        {"sign-in before the body", "PUT", "/api/v1/things/7", {kJson}, "not json", 401, unauthorized},
        {"sign-in before the path", "PUT", "/api/v1/things/x", {}, "", 401, unauthorized},
        {"unknown token", "PUT", "/api/v1/things/7", {{"Authorization", "Bearer nope"}, kJson}, R"({"n":3})", 401,
         unauthorized},
        {"lower-case scheme", "PUT", "/api/v1/things/7", {{"Authorization", "bearer secret-token"}, kJson},
         R"({"n":3})", 401, unauthorized},
        {"path before the body", "PUT", "/api/v1/things/1x", {kAuth, {"Content-Type", "text/plain"}}, "x", 400, bad_id},
        {"overflowing id", "PUT", "/api/v1/things/18446744073709551616", {kAuth, kJson}, R"({"n":3})", 400, bad_id},
        {"negative id", "PUT", "/api/v1/things/-1", {kAuth, kJson}, R"({"n":3})", 400, bad_id},
        {"plus sign", "PUT", "/api/v1/things/+17", {kAuth, kJson}, R"({"n":1})", 200, R"({"user":42,"id":17,"n":1})"},
        {"percent-encoded id", "PUT", "/api/v1/things/%31%37", {kAuth, kJson}, R"({"n":1})", 200,
         R"({"user":42,"id":17,"n":1})"},
        {"text/plain holding JSON", "PUT", "/api/v1/things/7", {kAuth, {"Content-Type", "text/plain"}}, R"({"n":3})",
         400, error_json("invalid_input", "Expected request with `Content-Type: application/json`")},
        {"missing content type", "PUT", "/api/v1/things/7", {kAuth}, R"({"n":3})", 400,
         error_json("invalid_input", "Expected request with `Content-Type: application/json`")},
        {"json suffix and charset", "PUT", "/api/v1/things/7",
         {kAuth, {"Content-Type", "application/vnd.corvane+json; charset=utf-8"}}, R"({"n":5})", 200,
         R"({"user":42,"id":7,"n":5})"},
        {"syntax error", "PUT", "/api/v1/things/7", {kAuth, kJson}, "{", 400,
         error_json("invalid_input", "Failed to parse the request body as JSON: expected value at line 1 column 1")},
        {"empty body", "PUT", "/api/v1/things/7", {kAuth, kJson}, "", 400,
         error_json("invalid_input", "Failed to parse the request body as JSON: expected value at line 1 column 1")},
        {"wrong shape", "PUT", "/api/v1/things/7", {kAuth, kJson}, R"({"m":1})", 400,
         error_json("invalid_input", "Failed to deserialize the JSON body into the target type: missing field `n`")},
        {"literal beats parameter", "GET", "/api/v1/files/usage", {kAuth}, "", 200, "usage"},
        {"parameter beside literal", "GET", "/api/v1/files/12", {kAuth}, "", 200, "file 12"},
        {"unknown path", "GET", "/api/v1/nothing", {kAuth}, "", 404, ""},
        {"trailing slash", "GET", "/api/v1/files/", {kAuth}, "", 404, ""},
        {"wrong method", "POST", "/api/v1/files/usage", {kAuth}, "", 405, ""},
        {"health without token", "GET", "/health", {}, "", 200,
         R"({"status":"ok","version":"0.4.0","protocol_version":1})"},
        {"health with token", "GET", "/health", {kAuth}, "", 200,
         R"({"status":"ok","version":"0.4.0","protocol_version":1})"},
        {"blocking work that throws", "GET", "/api/v1/blocking/fails", {}, "", 500,
         error_json("internal", "interner Fehler")},
        {"blocking work", "GET", "/api/v1/blocking/works", {}, "", 200, "from the pool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = server.send(c.method, c.target, c.headers, c.body);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.answer);
        // The JSON content type is checked only on error answers with a body, since 404 and 405
        // have none.
        if (c.status >= 400 && !c.answer.empty()) {
            EXPECT_EQ(reply->content_type, "application/json");
        }
    }
}

TEST(RequestFrame, BodyLimitIsTwoMebibytes) {
    TestServer server{test_router()};
    constexpr std::size_t kLimit = 2 * 1024 * 1024;
    // {"n":1} padded with digits: leading zeros keep the number small.
    auto body_of = [](std::size_t size) { return R"({"n":)" + std::string(size - 7, '0') + "1}"; };
    auto at_limit = server.send("PUT", "/api/v1/things/1", {kAuth, kJson}, body_of(kLimit));
    ASSERT_TRUE(at_limit);
    // Exactly 2 MiB is still accepted; one byte more is refused with the buffering error.
    EXPECT_EQ(at_limit->status, 200u);
    auto over = server.send("PUT", "/api/v1/things/1", {kAuth, kJson}, body_of(kLimit + 1));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 400u);
    EXPECT_EQ(over->body,
              error_json("invalid_input", "Failed to buffer the request body: length limit exceeded"));

    // Chunked bodies announce no length, so the limit has to hold while reading.
    std::string chunked = "PUT /api/v1/things/1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer secret-token\r\n"
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(1024 * 1024, '0');
    // Each chunk-size line is hex for 1 MiB, so three chunks make 3 MiB, past the 2 MiB limit,
    // with no length given up front.
    for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    // Sends the bytes exactly as written, since the chunked framing is built by hand.
    auto streamed = server.raw(chunked);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 400u);
    EXPECT_EQ(streamed->body,
              error_json("invalid_input", "Failed to buffer the request body: length limit exceeded"));
}

TEST(RequestFrame, RefusalsBeforeTheBodyDoNotWaitForIt) {
    TestServer server{test_router()};
    // The header promises 100 bytes that never come: an answer proves the body was not awaited.
    for (const char* target : {"/api/v1/things/abc", "/api/v1/things/1"}) {
        SCOPED_TRACE(target);
        std::string head = std::string{"PUT "} + target +
                           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n";
        // Only the "abc" target carries a token, so its refusal comes from the path check (400)
        // and the other one's from sign-in (401).
        if (std::string_view{target}.ends_with("abc")) head += "Authorization: Bearer secret-token\r\n";
        TestClient client{server.port()};
        // Sends only the head. If the server waited for the promised 100 bytes, read() would get
        // no answer.
        client.write(head + "\r\n");
        auto reply = client.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, std::string_view{target}.ends_with("abc") ? 400u : 401u);
        // The unread body makes the connection unusable, so the server closes it.
        EXPECT_FALSE(reply->keep_alive);
    }
}

TEST(RequestFrame, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer server{test_router()};
    TestClient client{server.port()};
    for (int i = 0; i < 3; ++i) {
        client.write(testing::request_text("GET", "/api/v1/files/" + std::to_string(i), {kAuth}, ""));
        auto reply = client.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "file " + std::to_string(i));
        EXPECT_TRUE(reply->keep_alive);
    }
    // Error answers keep the connection when the body was read.
    client.write(testing::request_text("GET", "/api/v1/files/x", {kAuth}, ""));
    auto refused = client.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
    client.write(testing::request_text("GET", "/api/v1/files/5", {kAuth}, ""));
    auto after = client.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "file 5");
}

TEST(RequestFrame, AnswersExpectContinueBeforeReadingTheBody) {
    TestServer server{test_router()};
    TestClient client{server.port()};
    const std::string body = R"({"n":8})";
    // The client sends only the head and holds the body back until the interim 100 arrives. A
    // server that read the body first would stall here.
    client.write("PUT /api/v1/things/3 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer secret-token\r\n"
                 "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n");
    auto interim = client.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    client.write(body);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"user":42,"id":3,"n":8})");
}

TEST(RequestFrame, ShutdownLetsOpenRequestsFinishAndClosesIdleConnections) {
    TestServer server{test_router()};
    // Completes one request and then sits idle on a kept-alive connection.
    TestClient idle{server.port()};
    idle.write(testing::request_text("GET", "/health", {}, ""));
    ASSERT_TRUE(idle.read());

    TestClient busy{server.port()};
    busy.write(testing::request_text("GET", "/api/v1/slow", {}, ""));
    // Lets the request reach the handler, whose 300 ms timer is still running when shutdown
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handler is now waiting

    // Shutdown runs on the server's own context; the future reports when it has returned.
    auto done = boost::asio::co_spawn(server.context(), server.server().shutdown(), boost::asio::use_future);
    auto reply = busy.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow");
    // The open request still gets its answer, but with the connection marked to close.
    EXPECT_FALSE(reply->keep_alive);
    EXPECT_TRUE(idle.closed_by_peer());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Shutdown returns within 5 s and no connection is left open.
    EXPECT_EQ(server.server().open_connections(), 0u);

    // Nobody listens any more.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket{context};
    boost::system::error_code ec;
    // The listener is closed, so a new connection fails.
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()}, ec);
    EXPECT_TRUE(ec);
}

// A client that trickles its body restarts the idle timeout with every byte; whichever way the
// body is read, the stop's grace is what ends it, and shutdown returns although the client never
// stops sending.
TEST(RequestFrame, ShutdownCutsBodiesStillTricklingAfterTheGrace) {
    struct Case {
        const char* name;
        std::string head;
    };
    const Case cases[] = {
        {"JSON body", "PUT /api/v1/things/1 HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer secret-token\r\n"
                      "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"},
        {"upload", "POST /api/v1/upload HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, because each case shuts its server down.
        TestServer server{test_router()};
        TestClient client{server.port()};
        client.write(c.head);
        std::atomic<bool> done{false};
        std::thread trickle{[&] {
            while (!done) {
                client.write(" ");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }};
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the body is being read

        // A 300 ms grace; only this grace, not the idle timeout, can end the trickling body.
        auto stopped = boost::asio::co_spawn(server.context(), server.server().shutdown(std::chrono::milliseconds(300)),
                                             boost::asio::use_future);
        const bool returned = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The writer is stopped and joined before the checks, so it never writes to the client
        // after the case ends.
        done = true;
        trickle.join();
        EXPECT_TRUE(returned);
        EXPECT_TRUE(client.closed_by_peer());
    }
}

TEST(RequestFrame, UpgradesLeaveTheServerAndDoNotHoldUpShutdown) {
    TestServer server{test_router()};
    server.server().add_upgrade(
        "/gateway",
        [](boost::beast::tcp_stream stream, net::HttpServer::Request request,
           std::string) -> boost::asio::awaitable<void> {
            // The handler owns the stream from here; the server no longer answers on this
            // connection.
            std::string hello = "taken over " + std::string{request.target()} + "\n";
            co_await boost::asio::async_write(stream.socket(), boost::asio::buffer(hello), boost::asio::use_awaitable);
            boost::asio::steady_timer linger{co_await boost::asio::this_coro::executor};
            linger.expires_after(std::chrono::seconds(3));  // a gateway connection that stays open
            // as_tuple makes a cancelled wait return an error instead of throwing.
            co_await linger.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        });
    TestClient client{server.port()};
    client.write(testing::request_text("GET", "/gateway", {{"Upgrade", "websocket"}}, ""));
    // 20 is the exact length of the greeting: 11 + 8 + 1 bytes.
    EXPECT_EQ(client.read_bytes(20), "taken over /gateway\n");

    const auto started = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(server.context(), server.server().shutdown(), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The upgraded connection lingers for 3 s, so a shutdown that waited for it would take at
    // least that long; under 2 s shows it is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace corvane::server
