/*
 * Exercises configuration loading. Config::from_toml turns TOML text into a Config or a
 * ConfigError whose kind tells parse, read and env failures apart. Config::load reads an optional
 * file and then applies environment overrides, fetched through an injected EnvLookup instead of
 * the real process environment. log_filter and new_instance_join_policy derive effective values
 * from optional fields left unset. SocketAddr::parse, used for every address key, is checked on
 * its own. Error messages are German and are compared either verbatim or by substring, so changing
 * their wording breaks these tests.
 */
#include "server/src/base/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::TempDir;

// Moves the map into the lambda, so the returned lookup owns its variables and stays valid after
// the caller's map is gone. A name that is not in the map yields nullopt, the same as an unset
// variable.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Uses a non-fatal expectation so the calling test keeps running. It calls error() only when there
// is no value, and on failure it returns a default Config so later comparisons report mismatches
// instead of touching an empty result.
Config parse_ok(std::string_view text) {
    auto config = Config::from_toml(text);
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().to_string());
    return config ? config.value() : Config{};
}

// Returns an empty string when parsing unexpectedly succeeds, so the caller's substring checks
// fail as well. Every TOML-level problem, including unknown keys, wrong types and doubled keys,
// must carry the parse kind.
std::string parse_error(std::string_view text) {
    auto config = Config::from_toml(text);
    EXPECT_FALSE(config.has_value()) << text;
    if (config) return {};
    EXPECT_EQ(config.error().kind, ConfigError::Kind::parse);
    return config.error().to_string();
}

// Optional fields stay nullopt when nothing sets them. Only the derived accessors fill in "info"
// and the invite policy.
TEST(Config, DefaultsWithoutFileOrEnvironment) {
    auto config = Config::load(std::nullopt, env_of({}));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->bind.to_string(), "127.0.0.1:8640");
    EXPECT_EQ(config->name, "Corvane");
    EXPECT_EQ(config->join_policy, std::nullopt);
    EXPECT_EQ(config->registration, std::nullopt);
    EXPECT_EQ(config->data_dir, "data");
    EXPECT_EQ(config->setup_token_file, std::nullopt);
    EXPECT_TRUE(config->trusted_proxies.empty());
    EXPECT_EQ(config->log_level, std::nullopt);
    EXPECT_EQ(config->gateway.heartbeat_interval_ms, 30000u);
    EXPECT_TRUE(config->voice.enabled);
    EXPECT_EQ(config->voice.bind.to_string(), "127.0.0.1:8641");
    EXPECT_EQ(config->voice.public_addr, std::nullopt);
    EXPECT_FALSE(config->telemetry.enabled);
    EXPECT_EQ(config->telemetry.endpoint, std::nullopt);
    EXPECT_EQ(config->log_filter(), "info");
    EXPECT_EQ(config->new_instance_join_policy(), JoinPolicy::invite);
}

TEST(Config, MissingKeysAndTablesTakeDefaults) {
    // An empty document and empty tables both compare equal to a default-constructed Config, so a
    // table header alone changes nothing.
    EXPECT_EQ(parse_ok(""), Config{});
    EXPECT_EQ(parse_ok("[voice]\n[gateway]\n[telemetry]\n"), Config{});

    // Setting one key of a table leaves the other keys of that table at their defaults.
    auto partial = parse_ok("[voice]\npublic_addr = \"voice.example.org:8641\"\n");
    EXPECT_TRUE(partial.voice.enabled);
    EXPECT_EQ(partial.voice.bind.to_string(), "127.0.0.1:8641");
    EXPECT_EQ(partial.voice.public_addr, "voice.example.org:8641");  // never parsed
}

TEST(Config, ReadsEveryKey) {
    // Mixes both TOML forms: gateway is an inline table, while voice and telemetry use table
    // headers. Both forms must be accepted.
    auto config = parse_ok(R"(
bind = "[::1]:9000"
name = "Werkstatt"
join_policy = "password"
registration = true
data_dir = "/var/lib/corvane"
setup_token_file = ""
trusted_proxies = ["10.0.0.1", "fd00::1", "10.0.0.1"]
log_level = "warn"
gateway = { heartbeat_interval_ms = 0 }
[voice]
enabled = false
bind = "0.0.0.0:0"
[telemetry]
enabled = true
endpoint = "https://telemetry.example"
)");
    EXPECT_EQ(config.bind.to_string(), "[::1]:9000");
    EXPECT_EQ(config.name, "Werkstatt");
    EXPECT_EQ(config.join_policy, JoinPolicy::password);
    EXPECT_EQ(config.registration, true);
    EXPECT_EQ(config.data_dir, "/var/lib/corvane");
    // An empty string yields an empty path rather than nullopt, so a key that is present stays
    // distinguishable from one that is absent.
    EXPECT_EQ(config.setup_token_file, std::filesystem::path{});
    ASSERT_EQ(config.trusted_proxies.size(), 3u);  // order and duplicates as written
    EXPECT_EQ(config.trusted_proxies[1].to_string(), "fd00::1");
    EXPECT_EQ(config.trusted_proxies[2], config.trusted_proxies[0]);
    EXPECT_EQ(config.log_level, "warn");
    // Zero is accepted for the heartbeat interval; no lower bound is checked at load.
    EXPECT_EQ(config.gateway.heartbeat_interval_ms, 0u);
    EXPECT_FALSE(config.voice.enabled);
    EXPECT_EQ(config.voice.bind.to_string(), "0.0.0.0:0");
    EXPECT_TRUE(config.telemetry.enabled);
    // The explicit join_policy decides here, even though registration is true.
    EXPECT_EQ(config.new_instance_join_policy(), JoinPolicy::password);
}

// For each case, the message must name the stray key and list the keys accepted in that table, in
// the order given. The telemetry case shows that a nested key inside an inline table is reported
// by its own name.
TEST(Config, UnknownKeysNameTheKeyAndWhatIsAccepted) {
    struct Case {
        const char* text;
        const char* key;
        const char* accepted;
    };
    const Case cases[] = {
        {"port = 80\n", "`port`",
         "`bind`, `name`, `join_policy`, `registration`, `data_dir`, `setup_token_file`, `trusted_proxies`, "
         "`log_level`, `gateway`, `voice`, `telemetry`"},
        {"[voice]\nenable = true\n", "`enable`", "`enabled`, `bind`, `public_addr`"},
        {"[gateway]\nheartbeat = 5\n", "`heartbeat`", "`heartbeat_interval_ms`"},
        {"telemetry = { enabled = false, url = \"x\" }\n", "`url`", "`enabled`, `endpoint`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = parse_error(c.text);
        // rfind with start position 0 can match only at the beginning, so this checks that the
        // message starts with the prefix.
        EXPECT_EQ(message.rfind("ungültige Konfiguration: ", 0), 0u) << message;
        EXPECT_NE(message.find(std::string{"unbekannter Schlüssel "} + c.key), std::string::npos) << message;
        EXPECT_NE(message.find(std::string{"erwartet wird einer von "} + c.accepted), std::string::npos) << message;
    }
}

// Covers hostnames, a missing port, port 65536 just past the 16-bit range, unbracketed IPv6, wrong
// types, -1 and 4294967296 (2^32) outside an unsigned 32-bit field, CIDR notation and a
// case-mismatched policy. Every message must also carry a line position.
TEST(Config, BadValuesNameTheKeyAndThePlace) {
    struct Case {
        const char* text;
        const char* must_contain;
    };
    const Case cases[] = {
        {"bind = \"localhost:8640\"\n", "`bind`"},
        {"bind = 8640\n", "`bind`"},
        {"bind = \"127.0.0.1\"\n", "`bind`"},
        {"bind = \"127.0.0.1:65536\"\n", "`bind`"},
        {"bind = \"::1:80\"\n", "`bind`"},
        {"[voice]\nbind = \"[::1]\"\n", "`bind`"},
        {"registration = \"true\"\n", "`registration`"},
        {"join_policy = \"Open\"\n", "`invite`, `password`, `open`"},
        {"gateway = { heartbeat_interval_ms = -1 }\n", "`heartbeat_interval_ms`"},
        {"gateway = { heartbeat_interval_ms = 4294967296 }\n", "`heartbeat_interval_ms`"},
        {"trusted_proxies = [\"10.0.0.0/8\"]\n", "`trusted_proxies`"},
        {"trusted_proxies = \"10.0.0.1\"\n", "`trusted_proxies`"},
        {"voice = 1\n", "`voice`"},
        {"name = \"a\"\nname = \"b\"\n", "Zeile 2"},  // a doubled key is the document's own fault
        {"name = \n", "Zeile 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = parse_error(c.text);
        EXPECT_NE(message.find(c.must_contain), std::string::npos) << message;
        EXPECT_NE(message.find("Zeile "), std::string::npos) << message;
    }
}

TEST(Config, ParseErrorShowsTheFaultyLine) {
    auto message = parse_error("name = \"x\"\n\n[voice]\nbind = \"nowhere\"\n");
    EXPECT_NE(message.find("Zeile 4, Spalte 8"), std::string::npos) << message;
    EXPECT_NE(message.find("4 | bind = \"nowhere\""), std::string::npos) << message;
}

TEST(Config, AcceptsWhatNeedsNoCheckAtLoad) {
    // Port 0, an empty name, an empty public_addr and a link-local address with a numeric scope id
    // all pass. They are syntactically valid, and nothing else is checked here.
    auto config = parse_ok("bind = \"127.0.0.1:0\"\nname = \"\"\njoin_policy = \"open\"\n"
                           "voice = { bind = \"[fe80::1%2]:8641\", public_addr = \"\" }\n");
    EXPECT_EQ(config.bind.port, 0);
    EXPECT_EQ(config.voice.bind.to_string(), "[fe80::1%2]:8641");
    EXPECT_EQ(config.voice.public_addr, "");
}

TEST(Config, FileErrorsAreReadErrors) {
    TempDir dir;
    auto latin1 = dir.write("latin1.toml", "name = \"M\xfcnchen\"\n");
    // The explicit length of 6 is needed because the bytes contain NULs, which would otherwise end
    // the string early.
    auto utf16 = dir.write("utf16.toml", std::string{"\xff\xfe" "n\0a\0", 6});
    struct Case {
        std::filesystem::path path;
        std::string text;
    };
    // A missing file reports the operating system's error text. A lone high byte and a UTF-16
    // byte-order mark both fail UTF-8 decoding with one shared message, and both are read errors,
    // not parse errors.
    const Case cases[] = {
        {dir / "missing.toml",
         "Konfigurationsdatei " + (dir / "missing.toml").string() + " nicht lesbar: No such file or directory"},
        {latin1, "Konfigurationsdatei " + latin1.string() + " nicht lesbar: stream did not contain valid UTF-8"},
        {utf16, "Konfigurationsdatei " + utf16.string() + " nicht lesbar: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto config = Config::load(c.path, env_of({}));
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().kind, ConfigError::Kind::read);
        EXPECT_EQ(config.error().to_string(), c.text);
    }
}

TEST(Config, EnvironmentOverridesWinOverTheFile) {
    TempDir dir;
    auto file = dir.write("c.toml", R"(
bind = "127.0.0.1:1"
data_dir = "from-file"
trusted_proxies = ["10.0.0.1"]
log_level = "warn"
[voice]
bind = "127.0.0.1:2"
public_addr = "file.example:1"
[telemetry]
enabled = true
)");
    auto config = Config::load(file, env_of({
                                         {"CORVANE_BIND", "[::]:8000"},
                                         {"CORVANE_DATA_DIR", ""},
                                         {"CORVANE_SETUP_TOKEN_FILE", ""},
                                         {"CORVANE_TRUSTED_PROXIES", " 192.168.1.1 ,, ::1 ,"},
                                         {"CORVANE_VOICE_BIND", "0.0.0.0:9000"},
                                         {"CORVANE_VOICE_PUBLIC_ADDR", ""},
                                         {"CORVANE_LOG_LEVEL", ""},
                                         {"CORVANE_TELEMETRY_ENABLED", "false"},
                                     }));
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->bind.to_string(), "[::]:8000");
    EXPECT_EQ(config->data_dir, "");
    EXPECT_EQ(config->setup_token_file, std::filesystem::path{});
    ASSERT_EQ(config->trusted_proxies.size(), 2u);
    EXPECT_EQ(config->trusted_proxies[0].to_string(), "192.168.1.1");
    EXPECT_EQ(config->trusted_proxies[1].to_string(), "::1");
    EXPECT_EQ(config->voice.bind.to_string(), "0.0.0.0:9000");
    EXPECT_EQ(config->voice.public_addr, "");
    // The log level is stored as the empty string, but log_filter still maps it to "info".
    EXPECT_EQ(config->log_level, "");
    EXPECT_EQ(config->log_filter(), "info");
    EXPECT_FALSE(config->telemetry.enabled);

    // An empty proxy variable replaces the file's list with an empty one rather than counting as
    // unset.
    auto cleared = Config::load(file, env_of({{"CORVANE_TRUSTED_PROXIES", ""}}));
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(cleared->trusted_proxies.empty());
}

TEST(Config, RefusedEnvironmentValues) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* text;
    };
    // Messages repeat the raw value untrimmed. A leading space in CORVANE_BIND is refused, unlike
    // the trimmed proxy items. For the boolean, "yes", "TRUE" and the empty string are refused,
    // while "false" and "1" are accepted in other tests.
    const Case cases[] = {
        {{{"CORVANE_BIND", "localhost:8640"}}, "ungültiger Wert für CORVANE_BIND: localhost:8640"},
        {{{"CORVANE_BIND", " 127.0.0.1:8640"}}, "ungültiger Wert für CORVANE_BIND:  127.0.0.1:8640"},
        {{{"CORVANE_TRUSTED_PROXIES", "10.0.0.1, 10.0.0.0/8"}},
         "ungültiger Wert für CORVANE_TRUSTED_PROXIES: 10.0.0.1, 10.0.0.0/8"},
        {{{"CORVANE_VOICE_BIND", "[::1]"}}, "ungültiger Wert für CORVANE_VOICE_BIND: [::1]"},
        {{{"CORVANE_TELEMETRY_ENABLED", "yes"}}, "ungültiger Wert für CORVANE_TELEMETRY_ENABLED: yes"},
        {{{"CORVANE_TELEMETRY_ENABLED", "TRUE"}}, "ungültiger Wert für CORVANE_TELEMETRY_ENABLED: TRUE"},
        {{{"CORVANE_TELEMETRY_ENABLED", ""}}, "ungültiger Wert für CORVANE_TELEMETRY_ENABLED: "},
        // Applied in a fixed order: the first refused variable is the one reported.
        {{{"CORVANE_TELEMETRY_ENABLED", "yes"}, {"CORVANE_BIND", "x"}}, "ungültiger Wert für CORVANE_BIND: x"},
        {{{"CORVANE_VOICE_BIND", "y"}, {"CORVANE_TRUSTED_PROXIES", "z"}},
         "ungültiger Wert für CORVANE_TRUSTED_PROXIES: z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto config = Config::load(std::nullopt, env_of(c.env));
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().kind, ConfigError::Kind::env);
        EXPECT_EQ(config.error().to_string(), c.text);
    }
}

TEST(Config, EnvironmentValueThatIsNotUtf8CountsAsUnset) {
    // A value that is not valid UTF-8 counts as unset, so the bind default survives, while other
    // valid variables still apply and "1" enables telemetry.
    auto config = Config::load(std::nullopt, env_of({{"CORVANE_BIND", "\xff"}, {"CORVANE_TELEMETRY_ENABLED", "1"}}));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->bind.to_string(), "127.0.0.1:8640");
    EXPECT_TRUE(config->telemetry.enabled);
}

TEST(Config, LogFilterFromLevel) {
    struct Case {
        std::optional<std::string> level;
        const char* filter;
    };
    // The level is trimmed first, and empty or blank input gives "info". Only lowercase "debug"
    // and "trace" expand to "info" plus per-crate directives. Any other text is passed through as
    // trimmed, so "Debug" stays as written and " warn " becomes "warn".
    const Case cases[] = {
        {std::nullopt, "info"},
        {"", "info"},
        {"  \t", "info"},
        {"debug", "info,corvane_server=debug,corvane_sfu=debug,corvane_core=debug"},
        {" trace\n", "info,corvane_server=trace,corvane_sfu=trace,corvane_core=trace"},
        {"Debug", "Debug"},
        {" warn ", "warn"},
        {"info,corvane_server::gateway=debug", "info,corvane_server::gateway=debug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.value_or("(absent)"));
        Config config;
        config.log_level = c.level;
        EXPECT_EQ(config.log_filter(), c.filter);
    }
}

TEST(Config, JoinPolicyOfANewInstance) {
    struct Case {
        const char* text;
        JoinPolicy policy;
    };
    // An explicit join_policy always wins. Otherwise registration = true gives open, and false or
    // absent gives invite.
    const Case cases[] = {
        {"", JoinPolicy::invite},
        {"registration = true\n", JoinPolicy::open},
        {"registration = false\n", JoinPolicy::invite},
        {"registration = true\njoin_policy = \"invite\"\n", JoinPolicy::invite},
        {"join_policy = \"password\"\n", JoinPolicy::password},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_ok(c.text).new_instance_join_policy(), c.policy);
    }
}

TEST(SocketAddr, ParsesAndWritesBack) {
    // Addresses round-trip unchanged. IPv6 requires brackets, the scope id must be numeric, and an
    // IPv4-mapped address keeps its dotted tail.
    const std::pair<const char*, const char*> good[] = {
        {"127.0.0.1:8640", "127.0.0.1:8640"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::]:65535", "[::]:65535"},
        {"[fe80::1%3]:1", "[fe80::1%3]:1"},
        {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
    };
    for (const auto& [text, written] : good) {
        SCOPED_TRACE(text);
        auto addr = SocketAddr::parse(text);
        ASSERT_TRUE(addr.has_value());
        EXPECT_EQ(addr->to_string(), written);
    }
    // Refused: empty input, a missing or empty port, a signed port, three-part IPv4, unbracketed
    // IPv6, bracketed IPv4, a missing colon, trailing characters or whitespace, an octet above
    // 255, a non-numeric scope and hostnames.
    const char* bad[] = {"",          "127.0.0.1",   "127.0.0.1:",     "127.0.0.1:-1",   "127.0.0.1:+1",
                         "1.2.3:80",  "::1:80",      "[1.2.3.4]:80",   "[::1]80",        "[::1]:80x",
                         "a.b:80",    "[::1%x]:80",  "127.0.0.1:8640 ", "256.0.0.1:80",  "localhost:80"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SocketAddr::parse(text).has_value());
    }
}

}  // namespace
}  // namespace corvane::server
