/*
 * Tests the setup-token handling. check_setup_token sorts a given token against a pending one.
 * announce_setup_token either writes the token into the log or stores it in a file named by the
 * Config. finish_setup clears the pending slot and deletes that file. Each test builds a
 * LogCapture first, so the exact log text can be compared. Tests that touch files point
 * config.setup_token_file into a TempDir.
 */
#include "server/src/base/setup_token.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "server/src/app/logging.hpp"
#include "server/src/base/config.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::TempDir;

// A 64-character token that the tests compare verbatim against file and log contents. The
// substr(1) of it is one character short, giving a wrong token.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Collects the log lines of one test.
class LogCapture {
public:
    LogCapture() {
        // The sink writes into out_. The pattern prints the level name followed by the message,
        // which is why every expected line begins with "warning" or "info".
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        // The "info" filter keeps debug output out of the captured text.
        install_logger(LogFilter::parse("info").value(), std::make_shared<spdlog::logger>("test", sink));
    }
    // This body runs before out_ is destroyed, because members are destroyed after the destructor
    // body. So the sink's stream is still alive while the logger is replaced.
    ~LogCapture() { install_logger(LogFilter::parse("").value(), nullptr); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Reads in binary mode, so a trailing newline is compared exactly as written.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode_of(const std::filesystem::path& path) {
    // st is zero-initialised, so if stat fails the result is 0 rather than garbage.
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Keeps only the permission bits. For example, a regular file with mode 0100600 yields 0600.
    return st.st_mode & 0777;
}

// The table shows which cases pass. A trailing line break or surrounding blanks still match. An
// absent token counts as missing, while empty text counts as wrong. Without a pending token the
// result is not_pending whatever is given.
TEST(SetupToken, Check) {
    struct Case {
        const char* name;
        std::optional<std::string> pending;
        std::optional<std::string_view> given;
        SetupTokenCheck outcome;
    };
    const std::string copied_from_file = kToken + "\n";
    const std::string padded = "  " + kToken + "\t";
    const Case cases[] = {
        {"no owner yet, exact token", kToken, kToken, SetupTokenCheck::matches},
        {"copied with its line break", kToken, copied_from_file, SetupTokenCheck::matches},
        {"surrounded by blanks", kToken, padded, SetupTokenCheck::matches},
        {"none given", kToken, std::nullopt, SetupTokenCheck::missing},
        {"empty text is a wrong token", kToken, "", SetupTokenCheck::wrong},
        {"one character off", kToken, std::string_view{kToken}.substr(1), SetupTokenCheck::wrong},
        {"instance has an owner", std::nullopt, kToken, SetupTokenCheck::not_pending},
        {"owner, nothing given", std::nullopt, std::nullopt, SetupTokenCheck::not_pending},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_setup_token(c.pending, c.given), c.outcome);
    }
}

TEST(SetupToken, AnnouncedInTheLogWithoutAFile) {
    LogCapture log;
    Config config;
    // A default Config sets no token file, so the token itself goes into the warning.
    ASSERT_TRUE(announce_setup_token(kToken, config).has_value());
    EXPECT_EQ(log.text(), "warning corvane_server::setup: Instanz ist noch nicht eingerichtet. Setup-Token für das "
                          "erste Konto: " + kToken + "\n");
}

TEST(SetupToken, NothingToAnnounceOnceOwned) {
    LogCapture log;
    TempDir dir;
    Config config;
    config.setup_token_file = dir / "token";
    // With no pending token, nothing is logged and no file is created.
    ASSERT_TRUE(announce_setup_token(std::nullopt, config).has_value());
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "token"));
}

TEST(SetupToken, FileIsWrittenForItsOwnerOnly) {
    LogCapture log;
    TempDir dir;
    Config config;
    config.setup_token_file = dir / "token";
    // An earlier file that others could read is truncated and loses that right.
    dir.write("token", "an older and much longer token that must vanish entirely\n");
    ::chmod((dir / "token").c_str(), 0644);

    ASSERT_TRUE(announce_setup_token(kToken, config).has_value());
    EXPECT_EQ(read_all(dir / "token"), kToken + "\n");
    // The 0644 set above must be gone; only the owner may read and write.
    EXPECT_EQ(mode_of(dir / "token"), 0600u);
    EXPECT_EQ(log.text(), "warning corvane_server::setup: Instanz ist noch nicht eingerichtet. Setup-Token für das "
                          "erste Konto steht in " + (dir / "token").string() + "\n");
    EXPECT_EQ(log.text().find(kToken), std::string::npos);  // the file is the only place it appears
}

TEST(SetupToken, UnwritableFileIsAnError) {
    LogCapture log;
    TempDir dir;
    // A path whose parent directory does not exist and an empty path both fail with
    // no_such_file_or_directory. Neither failure logs anything.
    for (std::filesystem::path path : {dir / "missing" / "token", std::filesystem::path{}}) {
        SCOPED_TRACE(path);
        Config config;
        config.setup_token_file = path;
        auto announced = announce_setup_token(kToken, config);
        ASSERT_FALSE(announced.has_value());
        EXPECT_EQ(announced.error(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(log.text(), "");
}

TEST(SetupToken, FinishingRemovesTheFile) {
    TempDir dir;
    Config config;
    config.setup_token_file = dir / "token";
    // Run once with the file present and once without. Both runs must clear the slot and log the
    // same info line, so an already missing file is not treated as a failure.
    for (bool file_present : {true, false}) {
        SCOPED_TRACE(file_present);
        LogCapture log;
        if (file_present) dir.write("token", kToken + "\n");
        std::optional<std::string> slot = kToken;
        finish_setup(slot, config);
        EXPECT_EQ(slot, std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(dir / "token"));
        EXPECT_EQ(log.text(), "info corvane_server::setup: Instanz eingerichtet, Setup-Token ist verbraucht\n");
    }
}

TEST(SetupToken, FinishingWhenTheFileCannotBeRemovedStillFinishes) {
    TempDir dir;
    // A directory in place of the token file makes the removal fail.
    std::filesystem::create_directories(dir / "token" / "inside");  // a non-empty directory cannot be removed
    Config config;
    config.setup_token_file = dir / "token";
    LogCapture log;
    std::optional<std::string> slot = kToken;
    finish_setup(slot, config);
    EXPECT_EQ(slot, std::nullopt);
    // rfind with position 0 acts as a starts-with check. The removal warning must be the first
    // line, and the info line must still follow it.
    EXPECT_EQ(log.text().rfind("warning corvane_server::setup: Setup-Token-Datei " + (dir / "token").string() +
                                   " nicht gelöscht: ",
                               0),
              0u)
        << log.text();
    EXPECT_NE(log.text().find("info corvane_server::setup: Instanz eingerichtet, Setup-Token ist verbraucht\n"),
              std::string::npos);
}

}  // namespace
}  // namespace corvane::server
