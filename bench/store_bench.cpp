// Start-up load and the per-tick save of a large instance: 1 000 000 message rows in
// 1 000 channels. The database is built once and kept in the temp directory between runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/src/persist/open.hpp"
#include "server/src/persist/rows.hpp"
#include "server/src/persist/store.hpp"

namespace persist = corvane::server::persist;

namespace {

constexpr std::uint64_t kChannels = 1'000;
constexpr std::uint64_t kMessagesPerChannel = 1'000;
constexpr std::uint64_t kFirstMessageId = 1'000'000;

std::string message_text(std::uint64_t channel, std::uint64_t id) {
    // About 200 bytes, shaped like a stored plaintext message.
    return R"({"id":)" + std::to_string(id) + R"(,"channel":)" + std::to_string(channel) +
           R"(,"author":)" + std::to_string(100 + id % 50) +
           R"(,"body":{"kind":"plaintext","data":"Hat jemand die Notizen vom Dienstag? Ich finde sie )"
           R"(nicht mehr im Kanal, und die Suche zeigt nur alte Sachen an."},"timestamp_ms":)" +
           std::to_string(1'700'000'000'000 + id) + "}";
}

std::filesystem::path data_dir() { return std::filesystem::temp_directory_path() / "corvane-store-bench"; }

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
            batch.messages.push_back({channel, id, message_text(channel, id)});
        if (channel == kChannels)
            batch.sections = {{"next_id", std::to_string(id)}, {"next_seq", "1"}, {"community", "{}"},
                              {"bench_complete", "true"}};
        if (auto written = store.write(batch); !written) throw std::runtime_error(written.error().message);
    }
    ready = true;
}

// Opening state.db and reading every section and message text, as start-up does.
void BM_LoadAtStart(benchmark::State& state) {
    ensure_instance();
    for (auto _ : state) {
        auto opened = persist::open_state(data_dir());
        if (!opened) state.SkipWithError(opened.error().message.c_str());
        std::uint64_t rows = 0, bytes = 0;
        auto walked = persist::for_each_message_text(opened->store, [&](std::string_view data)
                                                                         -> corvane::core::Result<void, persist::IoError> {
            ++rows;
            bytes += data.size();
            return {};
        });
        if (!walked || rows != kChannels * kMessagesPerChannel) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_LoadAtStart)->Unit(benchmark::kMillisecond)->Iterations(3);

// One tick after a single new message: the two counters and one row, one durable commit.
void BM_SaveOneMessage(benchmark::State& state) {
    ensure_instance();
    auto opened = persist::open_state(data_dir());
    if (!opened) state.SkipWithError(opened.error().message.c_str());
    persist::Store& store = opened->store;
    std::uint64_t id = kFirstMessageId + kChannels * kMessagesPerChannel + 1'000'000;  // clear of earlier runs
    std::uint64_t seq = 1;
    for (auto _ : state) {
        persist::WriteBatch batch;
        batch.sections = {{"next_id", std::to_string(id + 1)}, {"next_seq", std::to_string(++seq)}};
        batch.messages = {{7, id, message_text(7, id)}};
        ++id;
        if (auto written = store.write(batch); !written) state.SkipWithError(written.error().message.c_str());
    }
}
BENCHMARK(BM_SaveOneMessage)->Unit(benchmark::kMillisecond);

}  // namespace
