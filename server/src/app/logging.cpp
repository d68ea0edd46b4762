#include "server/src/app/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "server/src/base/config.hpp"

namespace corvane::server {

namespace {

using core::Err;
using core::Result;

struct Installed {
    LogFilter filter;
    std::shared_ptr<spdlog::logger> logger;
};

std::atomic<const Installed*> g_installed{nullptr};
std::atomic<log::Level> g_most_verbose{log::Level::off};
// Every logger ever installed stays alive until the process ends: another thread may
// still be writing through the one it loaded just before a replacement.
std::mutex g_keep_mutex;
std::vector<std::unique_ptr<Installed>> g_keep;

// Modules below the server that log through spdlog's registry by target name.
constexpr const char* kRegistryTargets[] = {"corvane_sfu::udp"};

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<log::Level> parse_level(std::string_view word) {
    std::string lower{word};
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == "trace") return log::Level::trace;
    if (lower == "debug") return log::Level::debug;
    if (lower == "info") return log::Level::info;
    if (lower == "warn") return log::Level::warn;
    if (lower == "error") return log::Level::error;
    if (lower == "off") return log::Level::off;
    return std::nullopt;
}

// A module path: identifiers joined by "::".
bool is_target(std::string_view s) {
    if (s.empty()) return false;
    for (;;) {
        auto sep = s.find("::");
        auto segment = s.substr(0, sep);
        if (segment.empty()) return false;
        for (char c : segment) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (!ok) return false;
        }
        if (sep == std::string_view::npos) return true;
        s.remove_prefix(sep + 2);
    }
}

bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(log::Level level) {
    switch (level) {
        case log::Level::trace: return spdlog::level::trace;
        case log::Level::debug: return spdlog::level::debug;
        case log::Level::info: return spdlog::level::info;
        case log::Level::warn: return spdlog::level::warn;
        case log::Level::error: return spdlog::level::err;
        case log::Level::off: return spdlog::level::off;
    }
    return spdlog::level::off;
}

// A line that cannot be written (output piped into a reader that is gone, a full disk) is lost, and
// serving goes on; spdlog's own report would go to standard error, most likely the same dead end,
// once for every line.
void drop_unwritable_line(const std::string&) {}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string{value};
}

}  // namespace

Result<LogFilter, std::string> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    for (;;) {
        auto comma = text.find(',');
        auto piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(piece);
                if (!level) {
                    return Err{fmt::format("ungültige Direktive „{}“: erwartet wird eine Stufe (trace, debug, info, "
                                           "warn, error, off) oder ziel=stufe",
                                           piece)};
                }
                filter.fallback_ = *level;
            } else {
                auto target = trim(piece.substr(0, eq));
                auto word = trim(piece.substr(eq + 1));
                if (!is_target(target)) {
                    return Err{fmt::format("ungültige Direktive „{}“: ungültiges Ziel „{}“", piece, target)};
                }
                auto level = parse_level(word);
                if (!level) return Err{fmt::format("ungültige Direktive „{}“: unbekannte Stufe „{}“", piece, word)};
                auto same = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                                         [&](const auto& d) { return d.first == target; });
                if (same != filter.targets_.end()) {
                    same->second = *level;  // the later directive for the same target wins
                } else {
                    filter.targets_.emplace_back(std::string{target}, *level);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Longest first, so the first covering directive is the most specific one.
    std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return filter;
}

log::Level LogFilter::level_for(std::string_view target) const {
    for (const auto& [prefix, level] : targets_) {
        if (covers(prefix, target)) return level;
    }
    return fallback_;
}

log::Level LogFilter::most_verbose() const {
    auto level = fallback_;
    for (const auto& d : targets_) level = std::min(level, d.second);
    return level;
}

Result<LogFilter, std::string> choose_log_filter(const Config& config) {
    if (auto text = env_text(kLogFilterVar)) {
        auto filter = LogFilter::parse(*text);
        if (filter) return std::move(filter.value());
        // An unusable variable is ignored without a word: the configured filter applies.
    }
    auto configured = config.log_filter();
    auto filter = LogFilter::parse(configured);
    if (!filter) return Err{fmt::format("ungültiges log_level {}: {}", configured, filter.error())};
    return std::move(filter.value());
}

Result<void, std::string> init_logging(const Config& config) {
    auto filter = choose_log_filter(config);
    if (!filter) return Err{std::move(filter.error())};

    auto no_color = env_text("NO_COLOR");
    const auto colors = no_color && !no_color->empty() ? spdlog::color_mode::never : spdlog::color_mode::always;
    // One sink per line layout: spdlog keeps the formatter in the sink, and the lines of the
    // facade carry their target in the message while named loggers carry it in their name.
    auto make_sink = [&](const char* pattern) {
        auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colors);
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
        return sink;
    };
    auto facade_sink = make_sink("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v");
    auto named_sink = make_sink("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v");

    // The forwarding unit logs through spdlog's registry under its own target; it gets the
    // same output and the level this filter gives that target.
    for (const char* target : kRegistryTargets) {
        auto module_logger = std::make_shared<spdlog::logger>(target, named_sink);
        module_logger->set_error_handler(drop_unwritable_line);
        module_logger->set_level(to_spdlog(filter->level_for(target)));
        module_logger->flush_on(spdlog::level::trace);
        spdlog::drop(target);
        spdlog::register_logger(std::move(module_logger));
    }

    auto logger = std::make_shared<spdlog::logger>("corvane", std::move(facade_sink));
    logger->set_error_handler(drop_unwritable_line);
    logger->flush_on(spdlog::level::trace);  // an operator tailing a pipe sees each line at once
    install_logger(std::move(filter.value()), std::move(logger));
    return {};
}

void install_logger(LogFilter filter, std::shared_ptr<spdlog::logger> logger) {
    if (logger) logger->set_level(spdlog::level::trace);  // the filter has already decided
    auto installed = std::make_unique<Installed>(Installed{std::move(filter), std::move(logger)});
    std::scoped_lock lock{g_keep_mutex};
    g_most_verbose.store(installed->filter.most_verbose(), std::memory_order_relaxed);
    g_installed.store(installed.get(), std::memory_order_release);
    g_keep.push_back(std::move(installed));
}

void flush_logs() {
    {
        std::scoped_lock lock{g_keep_mutex};
        for (const auto& installed : g_keep) {
            if (installed->logger) installed->logger->flush();
        }
    }
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

namespace log {

bool enabled(std::string_view target, Level level) noexcept {
    if (level < g_most_verbose.load(std::memory_order_relaxed) || level == Level::off) return false;
    const auto* installed = g_installed.load(std::memory_order_acquire);
    return installed && installed->filter.allows(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
    const auto* installed = g_installed.load(std::memory_order_acquire);
    if (!installed || !installed->logger) return;
    installed->logger->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace log

}  // namespace corvane::server
