/*
 * Turns the process arguments into an exit code. The first argument picks the version, the help
 * text, a config check, or a refusal of an unknown "--" option; anything else is passed to
 * run_server as the config path. Each failure goes through fail, which prints to standard error
 * and yields 1; each success prints to standard output and yields 0.
 */
#include "server/src/app/command_line.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "server/src/app/lib.hpp"
#include "server/src/app/logging.hpp"
#include "server/src/base/config.hpp"
#include "server/src/base/version.hpp"

namespace corvane::server {

namespace {

constexpr std::string_view kRegistrationNote = "`registration` ist veraltet, bitte `join_policy` verwenden (ADR 0010)";
constexpr std::string_view kTelemetryNote =
    "telemetry.enabled ist gesetzt, aber dieser Build enthält keine Telemetrie (Feature `telemetry`); es wird nichts "
    "gesendet";

// Flushes after each line, so lines on standard output and standard error come out in the order
// they were printed.
void print(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

int fail(std::string_view error) {
    print(stderr, fmt::format("Fehler: {}", error));
    return 1;
}

}  // namespace

std::string version_text() { return fmt::format("corvane-server {}", kVersion); }

core::Result<void, std::string> usage_error() { return core::Err{std::string{kUsage}}; }

// Stops at the first failure: a file that does not load, then a log filter that does not parse.
// The two notes are only warnings, and the check still succeeds.
core::Result<void, std::string> check_config(const std::filesystem::path& path) {
    auto config = Config::load(path);
    if (!config) return core::Err{config.error().to_string()};
    auto filter_text = config->log_filter();
    auto filter = LogFilter::parse(filter_text);
    if (!filter) return core::Err{fmt::format("ungültiges log_level {}: {}", filter_text, filter.error())};
    if (config->registration) print(stderr, fmt::format("Hinweis: {}", kRegistrationNote));
    if (config->telemetry.enabled) print(stderr, fmt::format("Hinweis: {}", kTelemetryNote));
    print(stdout, fmt::format("Konfiguration {} ist gültig", display_lossy(path.native())));
    return {};
}

int run_command_line(int argc, char** argv) {
    std::optional<std::filesystem::path> config_path;
    if (argc >= 2) {
        std::string_view first = argv[1];
        // Only text can be an option; bytes that are not UTF-8 always name a file.
        bool text = is_valid_utf8(first);
        if (text && (first == "-V" || first == "--version")) {
            print(stdout, version_text());
            return 0;
        }
        if (text && (first == "-h" || first == "--help")) {
            print(stdout, kUsage);
            return 0;
        }
        if (text && first == "--check-config") {
            // "--check-config" with no path fails with the usage text as its message.
            if (argc < 3) return fail(usage_error().error());
            auto checked = check_config(std::filesystem::path{argv[2]});
            return checked ? 0 : fail(checked.error());
        }
        // Only a "--" prefix is refused, as with "--verbose". A single-dash argument such as "-x"
        // is not refused; it falls through and is taken as a config path.
        if (text && first.size() >= 2 && first.substr(0, 2) == "--") {
            return fail(fmt::format("unbekannte Option {}\n\n{}", first, kUsage));
        }
        // Arguments after the first are ignored. With no argument, config_path stays empty.
        config_path = std::filesystem::path{argv[1]};
    }
    auto ran = run_server(std::move(config_path));
    return ran ? 0 : fail(ran.error());
}

}  // namespace corvane::server
