// Start-up load and the per-tick save of a large instance: 1 000 000 message rows in
// 1 000 channels. The database is built once and kept in the temp directory between runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/src/community.hpp"
#include "core/src/forms/community_json.hpp"
#include "core/src/forms/message_json.hpp"
#include "server/src/persist/load.hpp"
#include "server/src/persist/open.hpp"
#include "server/src/persist/rows.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/state.hpp"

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

}  // namespace
