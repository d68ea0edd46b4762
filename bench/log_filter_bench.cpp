// What a log line costs on a hot path: the per-request and per-datagram debug lines are
// written only when the filter lets them through.
#include <benchmark/benchmark.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "server/src/app/logging.hpp"
#include "server/src/base/log.hpp"

namespace {

using corvane::server::LogFilter;
namespace log = corvane::server::log;

void install(const char* filter) {
    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    corvane::server::install_logger(LogFilter::parse(filter).value(), std::make_shared<spdlog::logger>("bench", sink));
}

// The common case: the default filter and a debug line that nobody sees.
void BM_DisabledDebugLine(benchmark::State& state) {
    install("info");
    for (auto _ : state) log::debug("corvane_server", "{} {} → {} in {} ms", "GET", "/health", 200, 0);
}
BENCHMARK(BM_DisabledDebugLine);

// An operator debugging one module: every other target's debug line needs the lookup.
void BM_DebugLineOfAnotherTarget(benchmark::State& state) {
    install("info,corvane_server::gateway=debug,corvane_server::api::files=trace,corvane_sfu=warn,corvane_core=debug");
    for (auto _ : state) log::debug("corvane_server", "{} {} → {} in {} ms", "GET", "/health", 200, 0);
}
BENCHMARK(BM_DebugLineOfAnotherTarget);

// A line that passes, formatted and handed to a sink that drops it.
void BM_EnabledLine(benchmark::State& state) {
    install("info,corvane_server=debug");
    for (auto _ : state) log::debug("corvane_server", "{} {} → {} in {} ms", "GET", "/health", 200, 0);
}
BENCHMARK(BM_EnabledLine);

}  // namespace
