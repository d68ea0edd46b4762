// Migrating an older state file with many messages, beside loading the same state from the
// database it became. Each step runs in a child process of its own, so its peak memory is its
// own: legacy_migrate [messages] (default 1000000).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/src/community.hpp"
#include "server/src/persist/legacy.hpp"
#include "server/src/persist/load.hpp"

namespace persist = corvane::server::persist;
namespace core = corvane::core;

namespace {

// Runs `step` in a child; prints its wall time and peak resident memory.
void measure(const char* what, const std::function<bool()>& step) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(step() ? 0 : 1);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-28s %7.2f s  peak %7.1f MiB  %s\n", what, seconds, usage.ru_maxrss / 1024.0,
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-legacy-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    persist::LegacySnapshot snapshot;
    snapshot.version = 2;
    snapshot.community = core::Community::seeded("Bench", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    constexpr std::uint64_t kChannels = 100;
    for (std::uint64_t i = 0; i < count; ++i) {
        core::Message m;
        m.id = 1000 + i;
        m.channel = 10'000 + i % kChannels;
        m.author = 1;
        m.body = core::Plaintext{"Nachricht Nummer " + std::to_string(i) + " mit etwas Text, wie ihn Menschen schreiben"};
        m.timestamp_ms = 1'700'000'000'000 + i;
        snapshot.messages[m.channel].push_back(std::move(m));
    }
    snapshot.next_id = 1000 + count;
    snapshot.next_seq = 1;
    {
        const std::string text = persist::write_legacy_snapshot(snapshot);
        std::ofstream{dir / "state.json", std::ios::binary} << text;
        std::printf("state.json: %llu messages, %.1f MiB\n", static_cast<unsigned long long>(count),
                    text.size() / 1048576.0);
    }
    snapshot = {};

    // A child starts with the parent's resident pages; this line is the floor of both figures.
    measure("fork alone", [] { return true; });
    // Loading runs the migration first and then reads the new database, as a start does.
    measure("migrate state.json", [&] { return persist::load(dir).has_value(); });
    measure("load the same from state.db", [&] { return persist::load(dir).has_value(); });
    std::filesystem::remove_all(dir);
    return 0;
}
