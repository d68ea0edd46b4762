/*
 * Checks the server binary's command line end to end by running it as a child and comparing exit
 * code, standard output and standard error byte for byte. A table of argument lists shows that
 * only the first argument chooses between version, help, config check and a config path. A second
 * table writes one TOML file per case into a temporary directory and runs `--check-config` on it,
 * sometimes with environment variables. The last test checks that a config check leaves the
 * configured data directory and token file uncreated.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/src/app/command_line.hpp"
#include "server/tests/child_process.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::run_server_binary;
using testing::TempDir;

// kUsage ends without a newline (checked below), so every expected help or error text adds one.
const std::string kUsageLine = std::string{kUsage} + "\n";

// Pins the usage text to 256 bytes, with a first line of 39 bytes including its newline, so any
// wording change shows up here.
TEST(CommandLine, UsageTextIsExact) {
    EXPECT_EQ(kUsage.size(), 256u);
    EXPECT_EQ(kUsage.substr(0, 39), "Aufruf: corvane-server [KONFIGURATION]\n");
    EXPECT_NE(kUsage.back(), '\n');
}

// One run of the binary with `args` and no extra environment, with the exact output expected on
// each stream.
struct ArgCase {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
};

// An option is only recognised as the first argument. `--` and `--name=value` count as unknown
// options, and anything else not starting with a known option is taken as a config path. The
// invalid-UTF-8 case expects the byte shown as EF BF BD, the UTF-8 encoding of the replacement
// character.
TEST(CommandLine, FirstArgumentDecides) {
    const ArgCase cases[] = {
        {"version", {"--version"}, 0, "corvane-server 0.4.0\n", ""},
        {"short version, later arguments ignored", {"-V", "--bogus", "x"}, 0, "corvane-server 0.4.0\n", ""},
        {"help", {"--help"}, 0, kUsageLine, ""},
        {"short help", {"-h"}, 0, kUsageLine, ""},
        {"check without path", {"--check-config"}, 1, "", "Fehler: " + kUsageLine},
        {"double dash alone", {"--"}, 1, "", "Fehler: unbekannte Option --\n\n" + kUsageLine},
        {"option joined to its value",
         {"--check-config=a.toml"},
         1,
         "",
         "Fehler: unbekannte Option --check-config=a.toml\n\n" + kUsageLine},
        {"unknown option", {"--verbose"}, 1, "", "Fehler: unbekannte Option --verbose\n\n" + kUsageLine},
        {"lower-case -v is a path",
         {"-v"},
         1,
         "",
         "Fehler: Konfigurationsdatei -v nicht lesbar: No such file or directory\n"},
        {"path first, version ignored",
         {"/nonexistent/corvane.toml", "--version"},
         1,
         "",
         "Fehler: Konfigurationsdatei /nonexistent/corvane.toml nicht lesbar: No such file or directory\n"},
        {"bytes that are not UTF-8 are a path, shown with replacement characters",
         {"--\xff"},
         1,
         "",
         "Fehler: Konfigurationsdatei --\xEF\xBF\xBD nicht lesbar: No such file or directory\n"},
    };
    // Each case is a fresh process. Because the child's environment drops CORVANE_*, SPDLOG_LEVEL
    // and NO_COLOR, the runner's settings cannot change these outputs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_server_binary(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// A case passes either through exact error lines or, when err_contains is set, through a prefix
// match. In that case err_lines is ignored.
struct CheckCase {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    int exit_code;
    std::vector<std::string> err_lines;  // exact lines on standard error, in order
    std::string err_contains;            // for messages whose wording is the TOML reader's
};

// Each file holds the whole config for its case. An empty file is valid, deprecated or ineffective
// settings only add notes on stderr with exit 0, and bad keys or levels fail with 1.
TEST(CommandLine, CheckConfig) {
    TempDir dir;
    const CheckCase cases[] = {
        {"empty file", "", {}, 0, {}, ""},
        {"registration note", "registration = false\n", {}, 0,
         {"Hinweis: `registration` ist veraltet, bitte `join_policy` verwenden (ADR 0010)"}, ""},
        {"both notes in order", "registration = true\n[telemetry]\nenabled = true\nendpoint = \"https://x\"\n", {}, 0,
         {"Hinweis: `registration` ist veraltet, bitte `join_policy` verwenden (ADR 0010)",
          "Hinweis: telemetry.enabled ist gesetzt, aber dieser Build enthält keine Telemetrie (Feature `telemetry`); "
          "es wird nichts gesendet"},
         ""},
        {"debug expands to a filter that parses", "log_level = \" debug \"\n", {}, 0, {}, ""},
        {"unknown key", "port = 80\n", {}, 1, {}, "Fehler: ungültige Konfiguration: "},
        {"bad level shows the string that was parsed", "log_level = \"loud\"\n", {}, 1, {},
         "Fehler: ungültiges log_level loud: "},
        {"bad directive inside a filter", "log_level = \"info,corvane_server=loud\"\n", {}, 1, {},
         "Fehler: ungültiges log_level info,corvane_server=loud: "},
        {"the facility's variable is not consulted", "log_level = \"loud\"\n", {{"SPDLOG_LEVEL", "info"}}, 1, {},
         "Fehler: ungültiges log_level loud: "},
        {"environment applies", "", {{"CORVANE_BIND", "localhost:8640"}}, 1,
         {"Fehler: ungültiger Wert für CORVANE_BIND: localhost:8640"}, ""},
        {"environment makes the telemetry note", "", {{"CORVANE_TELEMETRY_ENABLED", "1"}}, 0,
         {"Hinweis: telemetry.enabled ist gesetzt, aber dieser Build enthält keine Telemetrie (Feature `telemetry`); "
          "es wird nichts gesendet"},
         ""},
    };
    // The counter gives each case its own file, c0.toml, c1.toml and so on, so no case reads
    // another's content.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir.write("c" + std::to_string(n++) + ".toml", c.file);
        // The case's env reaches the child unfiltered, so the CORVANE_BIND and
        // CORVANE_TELEMETRY_ENABLED cases are the only source of those variables.
        auto result = run_server_binary({"--check-config", file.string()}, c.env);
        EXPECT_EQ(result.exit_code, c.exit_code);
        // On success stdout is exactly one line naming the checked path; on failure it stays
        // empty.
        if (c.exit_code == 0) {
            EXPECT_EQ(result.out, "Konfiguration " + file.string() + " ist gültig\n");
        } else {
            EXPECT_EQ(result.out, "");
        }
        std::string expected_err;
        for (const auto& line : c.err_lines) expected_err += line + "\n";
        // With a prefix only, the reader's own wording after it is not pinned, but the message
        // must still end in a newline.
        if (c.err_contains.empty()) {
            EXPECT_EQ(result.err, expected_err);
        } else {
            EXPECT_EQ(result.err.rfind(c.err_contains, 0), 0u) << result.err;
            EXPECT_EQ(result.err.back(), '\n');
        }
    }
}

// data_dir and setup_token_file point at paths that do not exist yet inside the temporary
// directory, so any creation during the check would make them exist afterwards.
TEST(CommandLine, CheckConfigNeverTouchesDataOrTokenFile) {
    TempDir dir;
    auto data = dir / "data";
    auto token = dir / "token";
    auto file = dir.write("c.toml", "data_dir = \"" + data.string() + "\"\nsetup_token_file = \"" + token.string() +
                                        "\"\nbind = \"127.0.0.1:1\"\n");
    auto result = run_server_binary({"--check-config", file.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_FALSE(std::filesystem::exists(token));
}

}  // namespace
}  // namespace corvane::server
