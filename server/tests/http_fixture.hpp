#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/src/api/mod.hpp"
#include "server/src/api/request_frame.hpp"
#include "server/src/net/blocking.hpp"
#include "server/src/net/http_server.hpp"
#include "server/src/net/runtime.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::testing {

struct HttpReply {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    bool keep_alive = false;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
};

// A server on 127.0.0.1 with an ephemeral port, run by two loops, with one signed-in user.
class TestServer {
public:
    static constexpr std::string_view kToken = "secret-token";
    static constexpr core::UserId kUser = 42;

    explicit TestServer(api::Router router, std::shared_ptr<AppState> state = nullptr);
    ~TestServer();

    std::uint16_t port() const { return port_; }
    AppState& state() { return *state_; }
    std::shared_ptr<AppState> shared_state() const { return state_; }
    net::HttpServer& server() { return *server_; }
    boost::asio::io_context& context() { return runtime_.shard(0); }
    // Gives up on the work on these lanes that requests on any loop wait for, as a stop does once
    // its grace is over.
    void abandon_blocking(std::initializer_list<net::Lane> lanes);

    // Sends raw bytes on a fresh connection and reads one response (nullopt: closed or timed out).
    std::optional<HttpReply> raw(const std::string& bytes);
    // A request with the given method, target, headers and body.
    std::optional<HttpReply> send(std::string_view method, std::string_view target,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string body = {});

private:
    net::Runtime runtime_{2};
    std::shared_ptr<AppState> state_;
    std::shared_ptr<net::HttpServer> server_;
    std::uint16_t port_ = 0;
};

// A blocking client connection for keep-alive tests.
class TestClient {
public:
    explicit TestClient(std::uint16_t port);
    void write(const std::string& bytes);
    std::optional<HttpReply> read();
    std::optional<std::string> read_bytes(std::size_t count);
    bool closed_by_peer();

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
};

std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);

}  // namespace corvane::server::testing
