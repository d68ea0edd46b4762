// Start-up load and the per-tick save of a large instance: 1 000 000 message rows in
// 1 000 channels. The database is built once and kept in the temp directory between runs.
// Beside it, how long one save keeps requests out of the community and data locks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/src/community.hpp"
#include "core/src/forms/community_json.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/join.hpp"
#include "server/src/persist/load.hpp"
#include "server/src/persist/open.hpp"
#include "server/src/persist/rows.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/state/app_state.hpp"

namespace persist = corvane::server::persist;
namespace core = corvane::core;

namespace {

constexpr std::uint64_t kChannels = 1'000;
constexpr std::uint64_t kMessagesPerChannel = 1'000;
constexpr std::uint64_t kFirstMessageId = 1'000'000;

core::Message make_message(std::uint64_t channel, std::uint64_t id) {
    // About 200 bytes of JSON, shaped like everyday chat.
    core::Message m;
    m.id = id;
    m.channel = channel;
    m.author = 100 + id % 50;
    m.body = core::Plaintext{"Hat jemand die Notizen vom Dienstag? Ich finde sie nicht mehr im Kanal, "
                             "und die Suche zeigt nur alte Sachen an."};
    m.timestamp_ms = 1'700'000'000'000 + id;
    return m;
}

std::filesystem::path data_dir() { return std::filesystem::temp_directory_path() / "corvane-store-bench-v2"; }

// Builds the large instance unless an earlier run left it complete.
void ensure_instance() {
    static bool ready = false;
    if (ready) return;
    auto opened = persist::open_state(data_dir());
    if (!opened) throw std::runtime_error(opened.error().message);
    if (opened->sections && opened->sections->contains("bench_complete")) {
        ready = true;
        return;
    }
    persist::Store& store = opened->store;
    std::uint64_t id = kFirstMessageId;
    for (std::uint64_t channel = 1; channel <= kChannels; ++channel) {
        persist::WriteBatch batch;
        for (std::uint64_t i = 0; i < kMessagesPerChannel; ++i, ++id)
            batch.messages.push_back({channel, id, core::serialize_message(make_message(channel, id))});
        if (channel == kChannels) {
            auto community = core::Community::seeded("Bench", core::JoinPolicy::invite, {1, 2, 3, 4, 5});
            batch.sections = {{"next_id", std::to_string(id)},
                              {"next_seq", "1"},
                              {"community", core::serialize_community(community)},
                              {"bench_complete", "true"}};
        }
        if (auto written = store.write(batch); !written) throw std::runtime_error(written.error().message);
    }
    ready = true;
}

// What start-up does: open state.db and read every section, message and commit back into records.
void BM_LoadAtStart(benchmark::State& state) {
    ensure_instance();
    for (auto _ : state) {
        auto loaded = persist::load(data_dir());
        if (!loaded || !loaded->state) {
            state.SkipWithError("load failed");
            break;
        }
        std::size_t messages = 0;
        for (const auto& [channel, list] : loaded->state->data.messages) messages += list.size();
        if (messages < kChannels * kMessagesPerChannel) state.SkipWithError("messages missing");
    }
}
BENCHMARK(BM_LoadAtStart)->Unit(benchmark::kMillisecond)->Iterations(3);

// Only reading the rows, without turning them into records: the database's share of the load.
void BM_ReadRowTexts(benchmark::State& state) {
    ensure_instance();
    for (auto _ : state) {
        auto opened = persist::open_state(data_dir());
        if (!opened) {
            state.SkipWithError(opened.error().message.c_str());
            break;
        }
        std::uint64_t bytes = 0;
        auto walked = persist::for_each_message_text(
            opened->store, [&](std::string_view data) -> core::Result<void, persist::IoError> {
                bytes += data.size();
                return {};
            });
        if (!walked) state.SkipWithError(walked.error().message.c_str());
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadRowTexts)->Unit(benchmark::kMillisecond)->Iterations(3);

// One save tick after a single new message, on the loaded instance: the locks, the texts, one
// durable commit.
void BM_SaveOneMessage(benchmark::State& state) {
    ensure_instance();
    auto loaded = persist::load(data_dir());
    if (!loaded || !loaded->state) {
        state.SkipWithError("load failed");
        return;
    }
    corvane::server::AppState::Init init;
    const std::uint64_t first_new_id = loaded->state->next_id;
    init.next_id = first_new_id;
    init.next_seq = loaded->state->next_seq;
    init.community = std::move(loaded->state->community);
    init.data = std::move(loaded->state->data);
    init.store = std::move(loaded->store);
    auto app = corvane::server::AppState::create(std::move(init));
    for (auto _ : state) {
        {
            std::scoped_lock lock{app->community_mutex};
            const auto id = app->draw_id();
            std::scoped_lock data_lock{app->data_mutex};
            std::scoped_lock pending_lock{app->pending_mutex};
            app->data.messages[7].push_back(make_message(7, id));
            app->pending.messages.emplace(7, id);
            app->next_seq.fetch_add(1);
        }
        if (auto saved = app->save(); !saved) state.SkipWithError(saved.error().message.c_str());
    }
    // Leave the instance as it was built, so the next run loads the same rows.
    auto cleanup = app->store->connection().prepare("DELETE FROM messages WHERE id >= ?1");
    if (cleanup && cleanup->bind(1, first_new_id) && cleanup->run()) return;
    state.SkipWithError("clean-up failed");
}
BENCHMARK(BM_SaveOneMessage)->Unit(benchmark::kMillisecond);

// What a request sees of a save: a prober takes and drops the community and data locks back to
// back, as every chat request does, for as long as the save runs, and keeps its longest wait.
class LockProbe {
public:
    explicit LockProbe(corvane::server::AppState& app) : thread_([this, &app] { run(app); }) {
        while (!started_.load()) std::this_thread::yield();
    }
    LockProbe(const LockProbe&) = delete;
    LockProbe& operator=(const LockProbe&) = delete;
    ~LockProbe() { stop(); }

    // Ends the probing and returns the longest wait.
    std::chrono::nanoseconds stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return longest_;
    }

private:
    void run(corvane::server::AppState& app) {
        using Clock = std::chrono::steady_clock;
        started_ = true;
        while (!stop_.load(std::memory_order_relaxed)) {
            const auto asked = Clock::now();
            {
                std::scoped_lock community{app.community_mutex};
                std::scoped_lock data{app.data_mutex};
            }
            longest_ = std::max(longest_, std::chrono::nanoseconds{Clock::now() - asked});
            std::this_thread::yield();  // lets the save in between; a wait is measured from asking
        }
    }

    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    std::chrono::nanoseconds longest_{0};
    std::thread thread_;
};

// A chat instance in a fresh directory: 100 text channels, 1 000 members, written in full.
std::shared_ptr<corvane::server::AppState> chat_instance(const std::filesystem::path& dir,
                                                          corvane::server::ServerData data = {}) {
    std::filesystem::remove_all(dir);
    auto opened = persist::load(dir);
    if (!opened || opened->state) throw std::runtime_error("no fresh instance in " + dir.string());
    corvane::server::AppState::Init init;
    init.community = core::Community::seeded("Bench", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    std::uint64_t next_id = 10;
    const auto general = init.community.channels.at(4);
    for (int i = 0; i < 99; ++i, ++next_id) {
        auto channel = general;
        channel.id = next_id;
        channel.name = "kanal" + std::to_string(i);
        channel.position = static_cast<core::Position>(100 + i);
        init.community.channels.emplace(channel.id, channel);
    }
    for (int i = 0; i < 1'000; ++i, ++next_id) {
        core::Profile profile;
        profile.username = "mitglied" + std::to_string(i);
        for (auto& event : core::actions::join_events(init.community, next_id, profile)) init.community.apply(event);
    }
    if (init.community.server.owner == 0) init.community.server.owner = 10 + 99;
    init.next_id = next_id;
    init.data = std::move(data);
    auto full = persist::WriteBatch::full(init.next_id, init.next_seq, init.community, init.data);
    if (auto written = opened->store.write(full); !written) throw std::runtime_error(written.error().message);
    init.store = std::move(opened->store);
    return corvane::server::AppState::create(std::move(init));
}

// One save; its iteration time is the longest a request waited for a lock during it, and the
// whole save's wall time is added to save_ms. False (and the benchmark skipped) when it fails.
bool timed_save(benchmark::State& state, corvane::server::AppState& app, double& save_ms) {
    const auto began = std::chrono::steady_clock::now();
    LockProbe probe{app};
    auto saved = app.save();
    const auto held = probe.stop();
    save_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (!saved) {
        state.SkipWithError(saved.error().message.c_str());
        return false;
    }
    state.SetIterationTime(std::chrono::duration<double>(held).count());
    return true;
}

// One save that carries 50 000 new messages spread over 100 channels (a second of heavy chat).
// The reported time is the longest lock wait of a request during the save; save_ms is the whole
// save, disk included.
void BM_SaveLocksHeld_50kMessages(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "corvane-store-bench-locks-messages";
    auto app = chat_instance(dir);
    std::vector<core::Id> channels;
    for (const auto& [id, channel] : app->community.channels) {
        if (channel.kind == core::ChannelKind::text) channels.push_back(id);
    }
    double save_ms = 0;
    for (auto _ : state) {
        // Posted the way the message route does it: one commit per message under the community lock.
        for (int i = 0; i < 50'000; ++i) {
            const auto channel = channels[static_cast<std::size_t>(i) % channels.size()];
            std::scoped_lock community{app->community_mutex};
            const auto message = make_message(channel, app->draw_id());
            core::MessageCreated created;
            created.message = message.id;
            created.channel = channel;
            created.author = message.author;
            created.body = message.body;
            created.timestamp_ms = message.timestamp_ms;
            app->community_dirty = true;
            app->commit({std::move(created)});
        }
        if (!timed_save(state, *app, save_ms)) break;
    }
    state.counters["save_ms"] = benchmark::Counter(save_ms, benchmark::Counter::kAvgIterations);
    app.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveLocksHeld_50kMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One save after a login storm: the session section holds 100 000 sessions of 10 000 accounts,
// and one more sign-in has made the server data dirty.
void BM_SaveLocksHeld_100kSessions(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "corvane-store-bench-locks-sessions";
    corvane::server::ServerData data;
    for (std::uint64_t i = 0; i < 10'000; ++i) {
        data.accounts.emplace("konto" + std::to_string(i),
                              corvane::server::Account{110 + i, "$argon2id$v=19$m=19456,t=2,p=1$" +
                                                                    std::string(22, 's') + "$" + std::string(43, 'h')});
    }
    std::uint64_t session_id = 1'000'000;
    auto add_session = [&](corvane::server::ServerData& into) {
        const auto token = std::to_string(session_id);
        into.sessions.emplace(corvane::server::sha256(token),
                              corvane::server::Session{session_id, 110 + session_id % 10'000, 1'700'000'000'000});
        ++session_id;
    };
    for (int i = 0; i < 100'000; ++i) add_session(data);
    auto app = chat_instance(dir, std::move(data));
    double save_ms = 0;
    for (auto _ : state) {
        {
            std::scoped_lock lock{app->data_mutex};
            add_session(app->data);
            app->data_dirty = true;
        }
        if (!timed_save(state, *app, save_ms)) break;
    }
    state.counters["save_ms"] = benchmark::Counter(save_ms, benchmark::Counter::kAvgIterations);
    app.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveLocksHeld_100kSessions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
