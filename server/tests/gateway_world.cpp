/*
 * Test harness for the gateway. GatewayWorld starts the app server with a fresh AppState and
 * installs the gateway on it, and offers helpers that add members, commit events and post
 * messages, taking community_mutex or data_mutex as they go. GatewayClient is a blocking Beast
 * WebSocket client over a real TCP socket with a five-second receive timeout. It records the code
 * and reason of the first failed read and returns nothing after that. identify_text and
 * invalid_session_text build the exact JSON the tests send and expect.
 */
#include "server/tests/gateway_world.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/join.hpp"
#include "server/src/app/lib.hpp"
#include "server/src/gateway/upgrade.hpp"

namespace corvane::server::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Ids start at 1000, the community is seeded open, and only the heartbeat interval differs between
// worlds.
std::shared_ptr<AppState> gateway_state(std::uint32_t heartbeat_interval_ms) {
    AppState::Init init;
    init.next_id = 1000;
    init.community = core::Community::seeded("Test", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    init.config.gateway.heartbeat_interval_ms = heartbeat_interval_ms;
    return AppState::create(std::move(init));
}

}  // namespace

// The state is created before the server so the gateway can be installed on it right away.
GatewayWorld::GatewayWorld(std::uint32_t heartbeat_interval_ms)
    : server_(app_router(), gateway_state(heartbeat_interval_ms)) {
    gateway::install(server_.server(), server_.shared_state());  // before any client connects
}

// Commits the join events under community_mutex, then stores a session for the token under
// data_mutex, so the member can identify as soon as this returns.
Member GatewayWorld::add_member(std::string_view name) {
    auto& state = server_.state();
    Member member{state.draw_id(), fmt::format("token-{}-{}", name, state.next_id.load())};
    core::Profile profile;
    profile.username = std::string{name};
    {
        std::scoped_lock lock{state.community_mutex};
        // The first member added becomes the owner, which is why tests add "owner" first.
        if (state.community.server.owner == 0) state.community.server.owner = member.user;
        state.community_dirty = true;
        state.commit(core::actions::join_events(state.community, member.user, profile));
    }
    std::scoped_lock lock{state.data_mutex};
    // The session is keyed by the token's hash, which is how tests find it again to revoke it.
    state.data.sessions[sha256(member.token)] = Session{state.draw_id(), member.user, 0};
    return member;
}

// Marks the community dirty and commits under community_mutex, as add_member does.
void GatewayWorld::commit(std::vector<core::Event> events) {
    auto& state = server_.state();
    std::scoped_lock lock{state.community_mutex};
    state.community_dirty = true;
    state.commit(std::move(events));
}

// A fresh message id in kTextChannel with a fixed timestamp. The text is the whole body, so tests
// can use it to tag events.
void GatewayWorld::post_message(core::UserId author, std::string_view text) {
    core::MessageCreated message;
    message.message = server_.state().draw_id();
    message.channel = kTextChannel;
    message.author = author;
    message.body = core::Plaintext{std::string{text}};
    message.timestamp_ms = 1;
    commit({std::move(message)});
}

GatewayClient::GatewayClient(std::uint16_t port, int receive_buffer_bytes) : ws_(context_) {
    auto& socket = ws_.next_layer();
    if (receive_buffer_bytes > 0) {  // before connecting: the window is agreed in the handshake
        socket.open(asio::ip::tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size{receive_buffer_bytes});
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval timeout{5, 0};  // a server that never answers must not hang the test
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Runs the HTTP upgrade; a refused handshake throws from the constructor.
    ws_.handshake("127.0.0.1", "/gateway");
}

// Closes the TCP socket without a Close handshake. Errors are ignored so the destructor never
// throws.
GatewayClient::~GatewayClient() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
}

std::optional<std::string> GatewayClient::read() {
    // After the first failure, every read returns nothing without touching the socket again.
    if (closed_) return std::nullopt;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
        // ws_.reason() holds the peer's Close frame if one arrived; otherwise the code is 0 and
        // the reason empty.
        closed_ = CloseSeen{static_cast<std::uint16_t>(ws_.reason().code), std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
        return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
}

// Messages before the match are discarded. Returns nothing if the stream ends first.
std::optional<std::string> GatewayClient::read_until(std::string_view prefix) {
    while (auto text = read()) {
        if (text->starts_with(prefix)) return text;
    }
    return std::nullopt;
}

// Write errors are ignored and only show up at the next read.
void GatewayClient::send(std::string_view text) {
    ws_.text(true);
    boost::system::error_code ignored;
    ws_.write(asio::buffer(text.data(), text.size()), ignored);
}

void GatewayClient::send_binary(std::string_view bytes) {
    ws_.binary(true);
    boost::system::error_code ignored;
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ignored);
}

void GatewayClient::ping() {
    boost::system::error_code ignored;
    ws_.ping({}, ignored);
}

// Reads hello, sends identify and expects ready for this user. It uses EXPECT rather than ASSERT,
// so on a close it returns "" and the caller carries on.
std::string GatewayClient::identify(const Member& member, std::uint32_t intents) {
    auto hello = read();
    EXPECT_TRUE(hello && hello->starts_with(R"({"op":"hello")"));
    send(identify_text(member.token, intents));
    auto ready = read();
    EXPECT_TRUE(ready && ready->starts_with(fmt::format(R"({{"op":"ready","d":{{"user":{},)", member.user)))
        << ready.value_or("(closed)");
    return ready.value_or("");
}

// Token and intents are inserted without JSON escaping, so tokens must not contain quotes or
// backslashes.
std::string identify_text(std::string_view token, std::uint32_t intents, int version) {
    return fmt::format(R"({{"op":"identify","d":{{"protocol_version":{},"token":"{}","intents":{}}}}})", version,
                       token, intents);
}

// Reasons are inserted unescaped, so this matches the server's text only for reasons without
// characters that need escaping.
std::string invalid_session_text(std::string_view reason) {
    return fmt::format(R"({{"op":"invalid_session","d":{{"reason":"{}"}}}})", reason);
}

}  // namespace corvane::server::testing
