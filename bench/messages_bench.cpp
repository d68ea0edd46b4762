// Chat hot paths inside the server, without HTTP: a history page of a channel holding a million
// messages (the percentiles are the handler's own time, lock waits included), a plaintext send
// through the whole check-and-commit path, and an accepted conversation commit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/join.hpp"
#include "server/src/api/conversations.hpp"
#include "server/src/api/messages.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server {
namespace {

// Builds one shared chat state with a seeded community, an owner and a guest, and can pre-fill a
// single channel with messages. Each benchmark calls one API handler directly with a hand-built
// Frame, so no HTTP parsing is measured. The history benchmark times each call itself and reports
// percentiles as counters. The send and commit benchmarks count replies that test false as
// refusals rather than stopping the run.
constexpr core::ChannelId kChannel = 4;
constexpr core::UserId kOwner = 100;
constexpr core::UserId kGuest = 101;
constexpr core::Id kFirstMessage = 1'000'000;

std::shared_ptr<AppState> chat_state(std::int64_t messages) {
    AppState::Init init;
    init.next_id = 1000;
    init.community = core::Community::seeded("Bench", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    // This assignment replaces the one above, so new ids start after the seeded messages: with
    // 1,000,000 messages their ids run from 1,000,000 to 1,999,999 and next_id is 2,000,001.
    init.next_id = kFirstMessage + static_cast<std::uint64_t>(messages) + 1;
    auto state = AppState::create(std::move(init));
    {
        // The owner is set and both members join under community_mutex, before any handler can
        // run.
        std::scoped_lock lock{state->community_mutex};
        state->community.server.owner = kOwner;
        state->commit(core::actions::join_events(state->community, kOwner, core::Profile{"chef", {}, {}, false, {}}));
        state->commit(core::actions::join_events(state->community, kGuest, core::Profile{"gast", {}, {}, false, {}}));
    }
    // Messages are pushed straight into the data under data_mutex, in rising id and timestamp
    // order, without going through commit.
    std::scoped_lock lock{state->data_mutex};
    auto& list = state->data.messages[kChannel];
    for (std::int64_t i = 0; i < messages; ++i) {
        core::Message m;
        m.id = kFirstMessage + static_cast<std::uint64_t>(i);
        m.channel = kChannel;
        m.author = kOwner;
        m.body = core::Plaintext{"Nachricht " + std::to_string(i) + " im Verlauf, etwas Text dazu"};
        m.timestamp_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
        list.push_back(std::move(m));
    }
    return state;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    // The guard matters because size() - 1 would wrap around on an empty vector.
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    // Nearest rank with truncation: with 1,000 samples, p99 is index floor(0.99 × 999) = 989.
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
}

void BM_HistoryPage(benchmark::State& state) {
    auto app = chat_state(state.range(0));
    std::mt19937_64 random{7};
    // Both bounds are inclusive, so `before` ranges from the first id to one past the last.
    std::uniform_int_distribution<std::uint64_t> pick{kFirstMessage, kFirstMessage + static_cast<std::uint64_t>(state.range(0))};
    std::vector<double> micros;
    for (auto _ : state) {
        api::Frame frame;
        frame.user = kGuest;
        frame.id = kChannel;
        const std::string query = "limit=50&before=" + std::to_string(pick(random));
        frame.query = query;
        // Only the handler call is timed; building the query stays out of the percentiles.
        const auto start = std::chrono::steady_clock::now();
        auto reply = api::messages::list_messages(*app, frame);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(reply);
    }
    report_percentiles(state, micros);
}
BENCHMARK(BM_HistoryPage)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_SendMessage(benchmark::State& state) {
    auto app = chat_state(0);
    std::uint64_t refused = 0;
    const std::string body = R"({"content":"Hallo zusammen, eine Nachricht für den Lasttest mit <@101> und etwas Text."})";
    for (auto _ : state) {
        api::Frame frame;
        frame.user = kOwner;
        frame.id = kChannel;
        frame.body = body;
        auto reply = api::messages::send_message(*app, frame);
        // A refused send is counted instead of aborting, so a steady refusal shows up as a
        // counter.
        if (!reply) ++refused;
        benchmark::DoNotOptimize(reply);
    }
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_SendMessage);

void BM_ConversationCommit(benchmark::State& state) {
    auto app = chat_state(0);
    const core::DeviceId device = 900;
    {
        std::scoped_lock lock{app->data_mutex};
        // The device is registered for the owner before the conversation is created with it.
        app->data.devices[device] = core::Device{kOwner, {1}, 0, {}};
    }
    api::Frame create;
    create.user = kOwner;
    create.body = R"({"members":[101],"device":900})";
    benchmark::DoNotOptimize(api::conversations::create_conversation(*app, create));
    // The new conversation's id is read as next_id minus one, right after the create call.
    const core::ConversationId conversation = app->next_id.load() - 1;
    std::uint64_t epoch = 0;
    std::uint64_t refused = 0;
    for (auto _ : state) {
        api::Frame frame;
        frame.user = kOwner;
        frame.id = conversation;
        // Epochs start at 0 and rise by one per iteration, so each commit names the epoch after
        // the previous one.
        frame.body = R"({"device":900,"epoch":)" + std::to_string(epoch++) + R"(,"commit":"Y29tbWl0IGJ5dGVz"})";
        auto reply = api::conversations::post_commit(*app, frame);
        if (!reply) ++refused;
        benchmark::DoNotOptimize(reply);
    }
    state.counters["refused"] = static_cast<double>(refused);  // must stay 0: every commit is accepted
}
BENCHMARK(BM_ConversationCommit);

}  // namespace
}  // namespace corvane::server
