// Hot paths of the request frame and the event commit.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/src/view.hpp"
#include "server/src/api/mod.hpp"
#include "server/src/base/error.hpp"
#include "server/src/state/app_state.hpp"

namespace {

using namespace corvane;
using namespace corvane::server;

// The shape of the full API table: 65 method and path pairs, many sharing a pattern.
api::Router full_router() {
    const std::pair<api::Verb, const char*> routes[] = {
        {api::Verb::post, "/auth/register"}, {api::Verb::post, "/auth/login"}, {api::Verb::post, "/auth/logout"},
        {api::Verb::post, "/setup/check"}, {api::Verb::patch, "/users/@me"}, {api::Verb::delete_, "/users/@me"},
        {api::Verb::put, "/users/@me/password"}, {api::Verb::get, "/users/@me/sessions"},
        {api::Verb::delete_, "/users/@me/sessions/{id}"}, {api::Verb::get, "/state"},
        {api::Verb::post, "/categories"}, {api::Verb::patch, "/categories/{id}"},
        {api::Verb::delete_, "/categories/{id}"}, {api::Verb::post, "/categories/{id}/move"},
        {api::Verb::put, "/categories/{id}/overrides"}, {api::Verb::post, "/channels"},
        {api::Verb::patch, "/channels/{id}"}, {api::Verb::delete_, "/channels/{id}"},
        {api::Verb::post, "/channels/{id}/move"}, {api::Verb::put, "/channels/{id}/overrides"},
        {api::Verb::get, "/devices"}, {api::Verb::post, "/devices"}, {api::Verb::post, "/devices/{id}/key-packages"},
        {api::Verb::get, "/members/{id}/devices"}, {api::Verb::post, "/key-packages/claim"},
        {api::Verb::post, "/conversations"}, {api::Verb::get, "/conversations/{id}/commits"},
        {api::Verb::post, "/conversations/{id}/commits"}, {api::Verb::delete_, "/conversations/{id}/members/me"},
        {api::Verb::get, "/channels/{id}/messages"}, {api::Verb::post, "/channels/{id}/messages"},
        {api::Verb::put, "/channels/{id}/messages/{message}/reactions/{emoji}"},
        {api::Verb::delete_, "/channels/{id}/messages/{message}/reactions/{emoji}"},
        {api::Verb::post, "/roles"}, {api::Verb::patch, "/roles/{id}"}, {api::Verb::delete_, "/roles/{id}"},
        {api::Verb::post, "/roles/{id}/move"}, {api::Verb::post, "/members/{id}/roles"},
        {api::Verb::delete_, "/members/{id}/roles"}, {api::Verb::patch, "/server"},
        {api::Verb::put, "/server/password"}, {api::Verb::delete_, "/members/{id}"},
        {api::Verb::post, "/members/{id}/kick"}, {api::Verb::post, "/members/{id}/disconnect"},
        {api::Verb::put, "/members/{id}/voice"}, {api::Verb::put, "/members/{id}/voice/channel"},
        {api::Verb::get, "/moderation-log"}, {api::Verb::get, "/bans"}, {api::Verb::put, "/bans/{id}"},
        {api::Verb::delete_, "/bans/{id}"}, {api::Verb::get, "/instance"}, {api::Verb::get, "/invites"},
        {api::Verb::post, "/invites"}, {api::Verb::delete_, "/invites/{id}"}, {api::Verb::get, "/files"},
        {api::Verb::post, "/files"}, {api::Verb::get, "/files/usage"}, {api::Verb::get, "/files/{id}"},
        {api::Verb::delete_, "/files/{id}"}, {api::Verb::post, "/emojis"}, {api::Verb::patch, "/emojis/{id}"},
        {api::Verb::delete_, "/emojis/{id}"}, {api::Verb::get, "/bots"}, {api::Verb::post, "/bots"},
        {api::Verb::delete_, "/bots/{id}"},
    };
    // Every handler returns the same no-content reply, so the benchmark measures matching alone.
    api::Router inner;
    for (const auto& [verb, pattern] : routes) {
        inner.add({.method = verb, .pattern = pattern, .handler = [](AppState&, api::Frame&) {
                       return api::Reply{api::Answer::no_content()};
                   }});
    }
    api::Router top;
    // Nesting puts every pattern under /api/v1, so each looked-up path below carries that prefix.
    top.nest("/api/v1", inner);
    return top;
}

void BM_RouterFind(benchmark::State& state) {
    const auto router = full_router();
    // All four are looked up with GET. The first two have a GET route in the table; the reactions
    // and bots paths exist there only under PUT and DELETE, so those lookups match a pattern with
    // no GET route.
    const char* paths[] = {"/api/v1/state", "/api/v1/channels/123456/messages",
                           "/api/v1/channels/1/messages/2/reactions/%F0%9F%91%8D", "/api/v1/bots/9"};
    for (auto _ : state) {
        for (const char* path : paths) benchmark::DoNotOptimize(router.find(api::Verb::get, path));
    }
    // One item per path per iteration.
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_RouterFind);

void BM_SessionLookup(benchmark::State& state) {
    AppState::Init init;
    init.community = core::Community::empty("Bench");
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(state.range(0)); ++i) {
        // Sessions are keyed by the token's sha256, while session_user is given the plain token.
        // "token7" exists for both arguments, 100 and 100'000, because each is above 7.
        init.data.sessions[sha256("token" + std::to_string(i))] = core::Session{i, i, 0};
    }
    auto app = AppState::create(std::move(init));
    const std::string token = "token7";
    for (auto _ : state) benchmark::DoNotOptimize(app->session_user(token));
}
BENCHMARK(BM_SessionLookup)->Arg(100)->Arg(100'000);

// Chat traffic: one message per commit into a channel that already holds many.
void BM_CommitMessage(benchmark::State& state) {
    AppState::Init init;
    init.community = core::Community::seeded("Bench", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    auto app = AppState::create(std::move(init));
    // Subscribed before any commit; taking at most one event per iteration with try_recv keeps the
    // subscriber reading while commits arrive.
    auto subscriber = app->events.subscribe();
    // A fresh message id on each iteration, so every commit adds a new message rather than
    // repeating one.
    core::MessageId next = 1000;
    for (auto _ : state) {
        core::MessageCreated e;
        e.message = next++;
        e.channel = 4;
        e.author = 1;
        e.body = core::Plaintext{"Hallo zusammen"};
        // commit is called with community_mutex held; the lock is taken and released on every
        // iteration, so its cost is part of the timing.
        std::scoped_lock lock{app->community_mutex};
        app->commit({std::move(e)});
        benchmark::DoNotOptimize(subscriber.try_recv());
    }
}
BENCHMARK(BM_CommitMessage);

std::shared_ptr<AppState> community_with_members(std::int64_t members) {
    AppState::Init init;
    init.community = core::Community::seeded("Bench", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    // Members are applied straight to init.community before AppState exists. For 1000 members,
    // users 100 through 1099 each join and receive role 1 at server scope.
    for (std::uint64_t user = 100; user < 100 + static_cast<std::uint64_t>(members); ++user) {
        core::Profile profile;
        profile.username = "user" + std::to_string(user);
        init.community.apply(core::MemberJoined{user, profile});
        init.community.apply(core::RoleAssigned{user, core::RoleAssignment{1, core::Scope::server()}});
    }
    return AppState::create(std::move(init));
}

// The state answer for one member of a community with `range(0)` members: view and JSON.
void BM_StateAnswer(benchmark::State& state) {
    auto app = community_with_members(state.range(0));
    api::Frame frame;
    // User 100 is the first member added, so it exists for any argument of at least 1.
    frame.user = 100;
    for (auto _ : state) {
        auto reply = api::get_state(*app, frame);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_StateAnswer)->Arg(10)->Arg(1000);

// The part of it that holds the community lock.
void BM_StateViewUnderLock(benchmark::State& state) {
    auto app = community_with_members(state.range(0));
    // view_for is the view-building step alone; the gap between this benchmark and BM_StateAnswer
    // at the same member count is the JSON writing plus the rest of get_state.
    for (auto _ : state) benchmark::DoNotOptimize(core::view_for(app->community, 100));
}
BENCHMARK(BM_StateViewUnderLock)->Arg(10)->Arg(1000);

void BM_ErrorBody(benchmark::State& state) {
    // A fresh error body for the same code and text on every iteration.
    for (auto _ : state) benchmark::DoNotOptimize(error_body(ErrorCode::not_found, "Kanal 7 existiert nicht"));
}
BENCHMARK(BM_ErrorBody);

}  // namespace
