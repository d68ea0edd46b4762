/*
 * Serves a router on a loopback port for tests and talks to it over plain blocking sockets.
 * TestServer binds the HTTP server to port 0 and seeds one session for kToken before starting the
 * two-loop runtime, so requests carrying that token are already signed in. raw and send open a
 * fresh TestClient for each request, write the bytes and parse exactly one response. TestClient
 * sets a five-second receive timeout on its socket, so a silent server makes a read fail instead
 * of hanging the test. request_text builds the HTTP/1.1 text that send writes.
 */
#include "server/tests/http_fixture.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/message.hpp>
#include <gtest/gtest.h>

#include "server/src/net/blocking.hpp"

namespace corvane::server::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

TestServer::TestServer(api::Router router, std::shared_ptr<AppState> state) : state_(std::move(state)) {
    // Without a given state the server runs on an empty community named "Test".
    if (!state_) {
        AppState::Init init;
        init.community = core::Community::empty("Test");
        state_ = AppState::create(std::move(init));
    }
    {
        std::scoped_lock lock{state_->data_mutex};
        // Sessions are keyed by the SHA-256 of the token, so a request carrying kToken as bearer
        // resolves to kUser.
        state_->data.sessions[sha256(kToken)] = Session{1, kUser, 0};
    }
    auto bound = net::HttpServer::bind(runtime_, {asio::ip::make_address("127.0.0.1"), 0},
                                       api::request_frame(state_, std::move(router)));
    EXPECT_TRUE(bound.has_value());
    server_ = std::move(bound.value());
    // Port 0 lets the system choose the port, so the real one is read back from the bound
    // listener.
    port_ = server_->local_endpoint().port();
    server_->start();
    runtime_.start();
}

TestServer::~TestServer() {
    // Blocking work is awaited before the loops stop, so no queued request outlives the runtime it
    // would report to.
    net::wait_until_blocking_idle();
    runtime_.stop();
    runtime_.join();
}

void TestServer::abandon_blocking(std::initializer_list<net::Lane> lanes) {
    // The runtime has one context per loop, and each gets the same lanes abandoned.
    for (std::size_t i = 0; i < runtime_.size(); ++i) net::abandon_blocking(runtime_.shard(i), lanes);
}

std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    std::string text;
    text += method;
    text += ' ';
    text += target;
    text += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // POST, PUT and PATCH always carry a length, so an empty body is sent as "Content-Length: 0"
    // instead of leaving the server to wait for a body.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
}

std::optional<HttpReply> TestServer::raw(const std::string& bytes) {
    // The client is scoped to this call, so every raw request uses a new connection, which closes
    // on return.
    TestClient client{port_};
    client.write(bytes);
    return client.read();
}

std::optional<HttpReply> TestServer::send(std::string_view method, std::string_view target,
                                          std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    return raw(request_text(method, target, headers, body));
}

TestClient::TestClient(std::uint16_t port) : socket_(context_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval timeout{5, 0};  // a server that waits for bytes we never send must not hang the test
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void TestClient::write(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
}

std::optional<HttpReply> TestClient::read() {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The limit is well above the parser's default, so large test responses still parse.
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(socket_, buffer, parser, ec);
    // A timeout, reset or close before a full response gives nullopt.
    if (ec) return std::nullopt;
    auto& response = parser.get();
    HttpReply reply;
    reply.status = response.result_int();
    reply.body = response.body();
    reply.content_type = std::string{response[http::field::content_type]};
    reply.keep_alive = response.keep_alive();
    for (const auto& field : response) reply.headers.emplace_back(field.name_string(), field.value());
    return reply;
}

std::optional<std::string> TestClient::read_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    boost::system::error_code ec;
    // Fills exactly count bytes, or gives nullopt when the peer closes or the timeout passes
    // first.
    asio::read(socket_, asio::buffer(bytes), ec);
    if (ec) return std::nullopt;
    return bytes;
}

bool TestClient::closed_by_peer() {
    char byte = 0;
    boost::system::error_code ec;
    // Consumes one byte if one arrives; data or the receive timeout yields false, and only end of
    // stream or a reset count as closed.
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace corvane::server::testing
