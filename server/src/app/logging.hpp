#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/result.hpp"
#include "server/src/base/log.hpp"

namespace spdlog {
class logger;
}

namespace corvane::server {

struct Config;

// The environment variable that overrides the configured log filter.
inline constexpr const char* kLogFilterVar = "SPDLOG_LEVEL";

// A list of directives: "level" for every target, "target=level" for a target and every
// target below it in the module path. The most specific directive wins; a target no
// directive covers logs nothing.
class LogFilter {
public:
    // Comma-separated directives; empty pieces are skipped, so "" is a filter that lets
    // nothing through. The error text names the directive that does not parse.
    static core::Result<LogFilter, std::string> parse(std::string_view text);

    log::Level level_for(std::string_view target) const;
    bool allows(std::string_view target, log::Level level) const {
        return level != log::Level::off && level >= level_for(target);
    }
    // The most verbose level any directive lets through: a cheap first test.
    log::Level most_verbose() const;

private:
    std::vector<std::pair<std::string, log::Level>> targets_;  // longest target first
    log::Level fallback_ = log::Level::off;
};

// The filter in effect: the environment variable's when it is set, valid UTF-8 and parses,
// otherwise the configured one, whose failure is the returned error text.
core::Result<LogFilter, std::string> choose_log_filter(const Config& config);

// Installs the process-wide logger on standard output; the error text is the one the
// process prints when the configured filter does not parse.
core::Result<void, std::string> init_logging(const Config& config);

// Replaces the filter and the output; tests use it to watch what is logged.
void install_logger(LogFilter filter, std::shared_ptr<spdlog::logger> logger);

// Writes out what every logger ever installed, and every logger of spdlog's registry, still holds.
void flush_logs();

}  // namespace corvane::server
