/*
 * Tests the log filter. A comma-separated text parses into a bare level and per-target levels, and
 * the most specific matching target decides the level for a target. Malformed directives are
 * refused with a message of fixed start, and an environment variable can override the configured
 * level. The facade formats a line only when the filter passes it, and the per-unit spdlog
 * logger's level follows the filter. Tests that install a logger install an empty filter at their
 * end, so the tests after them log nothing.
 */
#include "server/src/app/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "server/src/base/config.hpp"
#include "server/src/base/log.hpp"

namespace {

// Counts how often it is formatted, to show that a filtered line formats nothing.
struct Counted {
    int* count;
};

}  // namespace

// Borrows int's format-spec parsing; each format increments the counter and prints the new count,
// so "Zustand 1" below marks the first and only formatting.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        return fmt::formatter<int>::format(++*c.count, ctx);
    }
};

namespace corvane::server {
namespace {

using log::Level;

// Sets or clears one environment variable for the life of a test, restoring it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because setenv may overwrite the storage that
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores the earlier value if there was one, otherwise removes the variable, so a variable
    // unset before the test is unset again after it.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Kept as a pointer and not copied, so the name must outlive this object; the tests pass
    // literals and kLogFilterVar.
    const char* name_;
    std::optional<std::string> old_;
};

// On a parse failure it records a test failure with the error text and returns a
// default-constructed filter, so the remaining checks in the loop still run.
LogFilter filter_of(std::string_view text) {
    auto filter = LogFilter::parse(text);
    EXPECT_TRUE(filter.has_value()) << text << ": " << (filter ? "" : filter.error());
    return filter ? filter.value() : LogFilter{};
}

TEST(LogFilter, MostSpecificDirectiveWins) {
    struct Case {
        const char* filter;
        const char* target;
        Level level;
    };
    // Each row gives a filter text, a target and the expected level. Matching prefers the longest
    // matching target whatever the order: "corvane_server::gateway=warn" beats
    // "corvane_server=debug" in both orders. Empty pieces and surrounding spaces are ignored, and
    // level names are read without regard to case.
    const Case cases[] = {
        {"info", "corvane_server::gateway", Level::info},
        {"info,corvane_server=debug", "corvane_server", Level::debug},
        {"info,corvane_server=debug", "corvane_server::gateway", Level::debug},
        {"info,corvane_server=debug", "corvane_serverx", Level::info},  // a prefix only at "::"
        {"info,corvane_server=debug", "hyper", Level::info},
        {"corvane_server=debug,corvane_server::gateway=warn", "corvane_server::gateway::conn", Level::warn},
        {"corvane_server::gateway=warn,corvane_server=debug", "corvane_server::state", Level::debug},
        {"corvane_server=debug", "other", Level::off},  // nothing covers it
        {"warn,error", "x", Level::error},               // the later bare level wins
        {"corvane_sfu=trace,corvane_sfu=error", "corvane_sfu::udp", Level::error},
        {" INFO , corvane_core = Trace ,", "corvane_core", Level::trace},
        {"", "corvane_server", Level::off},
        {",,", "corvane_server", Level::off},
        {"off,corvane_server=info", "corvane_server::api", Level::info},
    };
    for (const auto& c : cases) {
        // Labels any failure with the filter and target of the case that produced it.
        SCOPED_TRACE(std::string{c.filter} + " / " + c.target);
        EXPECT_EQ(filter_of(c.filter).level_for(c.target), c.level);
    }
}

TEST(LogFilter, AllowsAtOrAboveTheLevel) {
    // With bare warn and corvane_server at debug, corvane_server passes debug but not trace, and
    // corvane_sfu falls back to warn; most_verbose reports debug as the most verbose level
    // anywhere in the filter.
    auto filter = filter_of("warn,corvane_server=debug");
    EXPECT_FALSE(filter.allows("corvane_server", Level::trace));
    EXPECT_TRUE(filter.allows("corvane_server", Level::debug));
    EXPECT_TRUE(filter.allows("corvane_server::api", Level::error));
    EXPECT_FALSE(filter.allows("corvane_sfu", Level::info));
    EXPECT_TRUE(filter.allows("corvane_sfu", Level::warn));
    EXPECT_EQ(filter.most_verbose(), Level::debug);
    EXPECT_FALSE(filter_of("").allows("x", Level::error));
}

TEST(LogFilter, RefusesDirectivesThatDoNotParse) {
    // Refused, in order: an unknown level, an unknown level after a target, no target, a space in
    // a target, two '=', a target ending in one colon, a target starting with "::", and a target
    // without a level.
    const char* bad[] = {"loud", "corvane_server=loud", "=info", "corvane server=info", "a=b=c",
                         "corvane_server:=info", "::x=info", "info,corvane_server"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        auto filter = LogFilter::parse(text);
        ASSERT_FALSE(filter.has_value());
        // rfind from position 0 returns 0 only when the error text starts with the given prefix.
        EXPECT_EQ(filter.error().rfind("ungültige Direktive „", 0), 0u) << filter.error();
    }
}

TEST(LogFilter, EnvironmentVariableOverridesTheConfiguredFilter) {
    Config bad_level;
    bad_level.log_level = "loud";
    Config warn_level;
    warn_level.log_level = "warn";
    struct Case {
        const char* name;
        const char* env;  // nullptr: unset
        const Config* config;
        std::optional<Level> for_server;  // nothing: set-up fails
    };
    // Order of precedence: a valid variable wins even over a bad configuration, and an empty
    // variable is a valid filter that passes nothing. A variable that does not parse, or is not
    // UTF-8, is dropped without error in favour of the configuration. Set-up fails only when the
    // configuration itself does not parse.
    const Case cases[] = {
        {"unset, configured", nullptr, &warn_level, Level::warn},
        {"valid variable wins over a bad configuration", "corvane_server=debug", &bad_level, Level::debug},
        {"empty variable lets nothing through", "", &warn_level, Level::off},
        {"bad variable falls back silently", "corvane_server=loud", &warn_level, Level::warn},
        {"not UTF-8 falls back", "\xff", &warn_level, Level::warn},
        {"bad variable and bad configuration", "x=y", &bad_level, std::nullopt},
        {"bad configuration alone", nullptr, &bad_level, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env{kLogFilterVar, c.env};
        auto filter = choose_log_filter(*c.config);
        if (c.for_server) {
            ASSERT_TRUE(filter.has_value()) << filter.error();
            EXPECT_EQ(filter->level_for("corvane_server"), *c.for_server);
        } else {
            ASSERT_FALSE(filter.has_value());
            // The error names the configured level, so when both the variable and the
            // configuration are bad, the configuration's error is the one reported.
            EXPECT_EQ(filter.error().rfind("ungültiges log_level loud: ungültige Direktive „loud“", 0), 0u)
                << filter.error();
        }
    }
}

TEST(LogFacade, WritesTargetAndMessageAndFormatsOnlyWhatPasses) {
    std::ostringstream out;
    // The "%l %v" pattern gives the level name and then the message; the facade puts "target: " in
    // front of the message.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    install_logger(filter_of("info,corvane_server::state=debug"), std::make_shared<spdlog::logger>("test", sink));

    int formatted = 0;
    // Neither call passes the filter (bare info, corvane_server::state only at debug), so the
    // Counted arguments must never be formatted.
    log::debug("corvane_server", "verborgen {}", Counted{&formatted});
    log::trace("corvane_server::state", "verborgen {}", Counted{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_FALSE(log::enabled("corvane_server", Level::debug));

    // This one passes at debug under corvane_server::state and raises the count from 0 to 1;
    // spdlog names the warn level "warning" in the expected text.
    log::debug("corvane_server::state", "Zustand {}", Counted{&formatted});
    log::warn("corvane_server", "Achtung {}", 42);
    log::error("corvane_sfu::udp", "SFU beendet: {}", "kaputt");
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(out.str(),
              "debug corvane_server::state: Zustand 1\n"
              "warning corvane_server: Achtung 42\n"
              "error corvane_sfu::udp: SFU beendet: kaputt\n");

    // An empty filter lets nothing through, so later tests write nothing to this sink.
    install_logger(filter_of(""), std::make_shared<spdlog::logger>("test", sink));
}

TEST(LogSetup, ForwardingUnitLoggerFollowsTheFilter) {
    // With the variable unset, each case's log_level alone decides the filter.
    ScopedEnv unset{kLogFilterVar, nullptr};
    struct Case {
        const char* log_level;
        spdlog::level::level_enum level;
    };
    const Case cases[] = {
        {"info", spdlog::level::info},
        {"debug", spdlog::level::debug},  // expands to corvane_sfu=debug
        {"warn,corvane_sfu::udp=trace", spdlog::level::trace},
        {"corvane_server=info", spdlog::level::off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_level);
        Config config;
        config.log_level = c.log_level;
        ASSERT_TRUE(init_logging(config).has_value());
        // init_logging registers a logger under the name "corvane_sfu::udp"; spdlog::get returns
        // null when no logger has that name.
        auto unit = spdlog::get("corvane_sfu::udp");
        ASSERT_NE(unit, nullptr);
        // Expected level per case: bare info gives info, warn with corvane_sfu::udp at trace gives
        // trace, and corvane_server=info gives off because nothing covers that unit.
        EXPECT_EQ(unit->level(), c.level);
    }
    install_logger(filter_of(""), nullptr);
}

}  // namespace
}  // namespace corvane::server
