// Sign-in costs: one Argon2id verification (what every login and password check pays), opening a
// session, and the caller's session list, which walks the whole session table.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/src/community.hpp"
#include "server/src/api/account.hpp"
#include "server/src/api/auth.hpp"
#include "server/src/auth.hpp"
#include "server/src/state.hpp"

namespace corvane::server {
namespace {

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
        state->data.sessions[sha256(std::to_string(n))] = Session{n + 1, user, n};
    }
    return state;
}

void BM_PasswordMatches(benchmark::State& state) {
    const auto hash = hash_password("bench-passwort");
    for (auto _ : state) benchmark::DoNotOptimize(api::auth::password_matches(hash, "bench-passwort"));
}
BENCHMARK(BM_PasswordMatches)->Unit(benchmark::kMillisecond);

void BM_CreateSession(benchmark::State& state) {
    auto app = state_with_sessions(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(api::auth::create_session(*app, 1));
}
BENCHMARK(BM_CreateSession)->Arg(1000)->Arg(100'000);

void BM_ListSessions(benchmark::State& state) {
    auto app = state_with_sessions(state.range(0));
    api::Frame frame;
    frame.user = 1;
    frame.session_digest = sha256("0");
    for (auto _ : state) benchmark::DoNotOptimize(api::account::list_sessions(*app, frame));
}
BENCHMARK(BM_ListSessions)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::server
