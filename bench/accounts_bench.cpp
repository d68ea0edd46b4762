// Sign-in costs: one Argon2id verification (what every login and password check pays), opening a
// session, the caller's session list, which walks the whole session table, and signed-in requests
// through the real server and router on 127.0.0.1 with a large session table.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/src/community.hpp"
#include "server/src/api/account.hpp"
#include "server/src/api/auth.hpp"
#include "server/src/api/request_frame.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/net/http_server.hpp"
#include "server/src/net/runtime.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server {
namespace {

// Fills the session table with `sessions` entries, each keyed by the SHA-256 digest of its decimal
// index; with 100 000 entries, user 1 holds 100 of them (indexes 0, 1000, … 99 000).
std::shared_ptr<AppState> state_with_sessions(std::int64_t sessions) {
    AppState::Init init;
    init.next_id = 1000;
    init.community = core::Community::empty("Bench");
    auto state = AppState::create(std::move(init));
    std::scoped_lock lock{state->data_mutex};
    for (std::int64_t i = 0; i < sessions; ++i) {
        const auto n = static_cast<std::uint64_t>(i);
        // Every 1000th session belongs to user 1, the caller; the rest to other users.
        const core::UserId user = n % 1000 == 0 ? 1 : 2 + n;
        // Index 0 gives the key sha256("0"), which BM_ListSessions uses as the caller's current
        // session.
        state->data.sessions[sha256(std::to_string(n))] = Session{n + 1, user, n};
    }
    return state;
}

void BM_PasswordMatches(benchmark::State& state) {
    // Hashing happens once, outside the timed loop, so only verification is measured; the same
    // password is checked, so every call matches.
    const auto hash = hash_password("bench-passwort");
    for (auto _ : state) benchmark::DoNotOptimize(api::auth::password_matches(hash, "bench-passwort"));
}
BENCHMARK(BM_PasswordMatches)->Unit(benchmark::kMillisecond);

void BM_CreateSession(benchmark::State& state) {
    auto app = state_with_sessions(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(api::auth::create_session(*app, 1));
}
// The table is pre-filled with 1000 or 100 000 sessions to show whether opening a session depends
// on its size.
BENCHMARK(BM_CreateSession)->Arg(1000)->Arg(100'000);

void BM_ListSessions(benchmark::State& state) {
    auto app = state_with_sessions(state.range(0));
    api::Frame frame;
    frame.user = 1;
    // The frame looks like a request made with user 1's own session from index 0, so the list has
    // a current entry among the caller's 100.
    frame.session_digest = sha256("0");
    for (auto _ : state) benchmark::DoNotOptimize(api::account::list_sessions(*app, frame));
}
BENCHMARK(BM_ListSessions)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// One keep-alive connection to a server run by two threads; each iteration is one request.
void signed_in_requests(benchmark::State& state, const char* target) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    auto app = state_with_sessions(state.range(0));
    const std::string token = "bench-token";
    {
        std::scoped_lock lock{app->data_mutex};
        // The key is the token's digest, as in state_with_sessions, so the Bearer header below
        // finds this session for user 1.
        app->data.sessions[sha256(token)] = Session{1, 1, 0};
    }
    {
        std::scoped_lock lock{app->community_mutex};
        core::MemberInfo member;
        member.user = 1;
        member.profile.username = "bench";
        // User 1 is made a community member as well as a session holder.
        app->community.members[1] = member;
    }
    api::Router router;
    // Mounting under "/api/v1" gives the paths that both HTTP benchmarks request.
    router.nest("/api/v1", api::router());
    net::Runtime runtime{2};
    // Port 0 lets the system pick a free port; local_endpoint reads it back for the client.
    auto bound = net::HttpServer::bind(runtime, {asio::ip::make_address("127.0.0.1"), 0},
                                      api::request_frame(app, std::move(router)));
    if (!bound) {
        // The benchmark is skipped and returns before any server or runtime thread is started.
        state.SkipWithError("bind failed");
        return;
    }
    auto server = bound.value();
    server->start();
    runtime.start();

    asio::io_context client_io;
    asio::ip::tcp::socket socket{client_io};
    socket.connect(server->local_endpoint());
    http::request<http::string_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + token);
    request.keep_alive(true);
    // The buffer outlives each iteration, because on a kept-alive connection a read may take bytes
    // beyond one response.
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
        http::write(socket, request);
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        // Any other status, such as a refused token, ends the run with an error instead of timing
        // failed requests.
        if (response.result_int() != 200) {
            state.SkipWithError("request not answered with 200");
            break;
        }
        benchmark::DoNotOptimize(response.body().size());
    }
    // This close overload reports errors through `ec` instead of throwing, for a socket the server
    // may already have closed.
    boost::system::error_code ec;
    socket.close(ec);
    // The runtime's threads are stopped and joined before the server and state they use are
    // destroyed.
    runtime.stop();
    runtime.join();
}

void BM_HttpState(benchmark::State& state) { signed_in_requests(state, "/api/v1/state"); }
// Real time is measured because the work runs on the server's threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_HttpState)->Arg(1)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HttpSessionList(benchmark::State& state) { signed_in_requests(state, "/api/v1/users/@me/sessions"); }
BENCHMARK(BM_HttpSessionList)->Arg(1)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace corvane::server
