// The gateway's wire: one dispatch written, the two most frequent client messages read.
#include <benchmark/benchmark.h>

#include <string>

#include "core/src/events.hpp"
#include "server/src/gateway/client_message.hpp"
#include "server/src/gateway/server_message.hpp"

namespace {

using namespace corvane;
using namespace corvane::server;

// A chat line as most dispatches carry it: a short text, one mention, no attachment.
void BM_WriteMessageCreatedDispatch(benchmark::State& state) {
    const core::Event event = core::MessageCreated{
        1'000'123, 42, 7, core::Plaintext{"Hallo zusammen, wer ist heute Abend dabei? @robo"}, {}, 1'765'000'000'000,
        {9}, false};
    for (auto _ : state) benchmark::DoNotOptimize(gateway::write_dispatch(123'456, event));
}
BENCHMARK(BM_WriteMessageCreatedDispatch);

void BM_ReadIdentify(benchmark::State& state) {
    const std::string text =
        R"({"op":"identify","d":{"protocol_version":1,)"
        R"("token":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","intents":511}})";
    for (auto _ : state) benchmark::DoNotOptimize(gateway::read_client_message(text));
}
BENCHMARK(BM_ReadIdentify);

void BM_ReadHeartbeat(benchmark::State& state) {
    const std::string text = R"({"op":"heartbeat","d":{"last_seq":123456}})";
    for (auto _ : state) benchmark::DoNotOptimize(gateway::read_client_message(text));
}
BENCHMARK(BM_ReadHeartbeat);

}  // namespace
