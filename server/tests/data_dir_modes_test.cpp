#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/src/app/open_state.hpp"
#include "server/src/base/config.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/persist/legacy.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/child_process.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::TempDir;

// The umask a service usually runs with: left to it, everything would be readable by every
// local account.
class DataDirModes : public ::testing::Test {
protected:
    void SetUp() override { saved_ = ::umask(022); }
    void TearDown() override { ::umask(saved_); }

private:
    mode_t saved_ = 0;
};

struct Expected {
    std::filesystem::path path;
    unsigned mode;
};

void expect_modes(std::initializer_list<Expected> expected) {
    for (const auto& [path, mode] : expected) {
        struct stat info{};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(fmt::format("{:o}", info.st_mode & 07777), fmt::format("{:o}", mode)) << path;
    }
}

TEST_F(DataDirModes, ANewInstanceItsSavesAndItsBlobsAreForTheServersUserAlone) {
    TempDir dir;
    Config config;
    config.data_dir = dir / "srv" / "data";  // both levels are created
    auto state = open_app_state(config);
    ASSERT_TRUE(state.has_value()) << state.error();
    {
        std::scoped_lock lock{(*state)->community_mutex};
        (*state)->community.name = "Umbenannt";
        (*state)->community_dirty.store(true);
    }
    auto saved = (*state)->save();
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    auto digest = blobs::store(blobs::blob_dir(config.data_dir), "ein Anhang");
    ASSERT_TRUE(digest.has_value()) << digest.error().message;

    const auto& data = config.data_dir;
    expect_modes({{dir / "srv", 0700},
                  {data, 0700},
                  {data / "files", 0700},
                  {data / "state.db", 0600},
                  {data / "state.db-wal", 0600},  // present while the store is open
                  {data / "state.db-shm", 0600},
                  {data / "files" / digest.value(), 0600}});
}

TEST_F(DataDirModes, AMigratedDatabaseIsForTheServersUserAlone) {
    TempDir dir;
    persist::LegacySnapshot legacy;
    legacy.version = 2;
    legacy.next_id = 6;
    legacy.next_seq = 1;
    legacy.community = seed_new_instance(Config{});
    dir.write("state.json", persist::write_legacy_snapshot(legacy));
    Config config;
    config.data_dir = dir.path();

    auto state = open_app_state(config);
    ASSERT_TRUE(state.has_value()) << state.error();
    ASSERT_TRUE(std::filesystem::exists(dir / "state.json.migrated"));
    expect_modes({{dir / "state.db", 0600}, {dir / "state.db-wal", 0600}, {dir / "state.db-shm", 0600}});
}

// Opening the state changes no existing mode; closing an open directory is start-up's step before it.
TEST_F(DataDirModes, AnExistingDataDirectoryKeepsTheOperatorsMode) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    Config config;
    config.data_dir = dir.path();
    auto state = open_app_state(config);
    ASSERT_TRUE(state.has_value()) << state.error();
    auto digest = blobs::store(blobs::blob_dir(config.data_dir), "ein Anhang");
    ASSERT_TRUE(digest.has_value()) << digest.error().message;

    expect_modes({{dir.path(), 0755},
                  {dir / "state.db", 0600},
                  {dir / "files", 0700},
                  {dir / "files" / digest.value(), 0600}});
}


// What an instance made before its data was private has, and what a restore by `cp -r` or
// `sqlite3 .backup` under a umask of 022 gives: every local account could read the password
// hashes and session digests, and the -wal and -shm files SQLite makes would follow the database.
// A start closes them, says so in one line, and a start with nothing open says nothing.
TEST_F(DataDirModes, AStartClosesAnOpenDataDirectoryAndDatabaseToOthers) {
    TempDir dir;
    const auto data = dir / "data";
    const std::map<std::string, std::string> env{{"CORVANE_BIND", "127.0.0.1:0"},
                                                 {"CORVANE_VOICE_BIND", "127.0.0.1:0"},
                                                 {"CORVANE_DATA_DIR", data.string()},
                                                 {"NO_COLOR", "1"}};
    const std::string said = "warning corvane_server: Zugriff für Gruppe und andere entzogen: ";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        if (run == 1) {
            ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((data / "files").c_str(), 0755), 0);
            ASSERT_EQ(::chmod((data / "state.db").c_str(), 0644), 0);
        }
        testing::ChildProcess server{testing::server_binary(), {}, env};
        ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
        expect_modes({{data, 0700},
                      {data / "state.db", 0600},
                      {data / "state.db-wal", 0600},  // made by this run's open
                      {data / "state.db-shm", 0600}});
        server.send_signal(SIGTERM);
        ASSERT_EQ(server.wait(), 0) << server.err();
        const auto& out = server.out();
        if (run != 1) {
            EXPECT_EQ(out.find(said), std::string::npos) << out;
            continue;
        }
        expect_modes({{data / "files", 0700}});
        EXPECT_NE(out.find(said + data.string() + " 0755 → 0700, " + (data / "files").string() + " 0755 → 0700, " +
                           (data / "state.db").string() + " 0644 → 0600\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(said, out.find(said) + 1), std::string::npos) << out;
    }
}

// A data directory that also holds what is not the server's keeps its mode, and so does every
// entry that is not the server's; a link among the server's names is left, and so is what it
// points to. A `files` link to a folder is where the operator put the blobs: it is swept and
// synced as `files/` is, and named only when that folder is open to others. The server's own files
// and `files/` are closed in every case; what was changed is named in one line, what was left in
// another.
TEST_F(DataDirModes, AStartClosesOnlyWhatIsTheServersOwn) {
    struct Case {
        const char* what;
        const char* other;     // a 0755 folder beside the server's entries (and a 0644 file); or none
        const char* link;      // a server's name made a link to `outside`; or none
        bool outside_is_dir;   // what the link points to: a folder holding a blob temporary, or a file
        unsigned outside_mode;
        unsigned data_mode;    // the data directory's mode after the start
        const char* closed;    // the changes; "@" is the data directory
        const char* left;      // what was left and why; "%" is `outside` resolved
    };
    const Case cases[] = {
        {"only the server's, with the old state and the setup token", nullptr, nullptr, false, 0644, 0700,
         "@ 0755 → 0700, @/files 0755 → 0700, @/state.db 0644 → 0600", ""},
        {"another service's folder beside", "other-service", nullptr, false, 0644, 0755,
         "@/files 0755 → 0700, @/state.db 0644 → 0600", "@ (0755) enthält auch notiz.txt, other-service"},
        {"the older state file a link to a file outside", nullptr, "state.json", false, 0644, 0700,
         "@ 0755 → 0700, @/files 0755 → 0700, @/state.db 0644 → 0600", "@/state.json ist ein symbolischer Link"},
        {"files a link to an open folder outside", nullptr, "files", true, 0755, 0700,
         "@ 0755 → 0700, @/state.db 0644 → 0600", "@/files ist ein symbolischer Link auf % (0755)"},
        {"files a link to a private folder outside", nullptr, "files", true, 0700, 0700,
         "@ 0755 → 0700, @/state.db 0644 → 0600", ""},
    };
    const auto temp_name = "." + std::string(64, 'a') + "." + std::string(16, 'b') + ".tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto data = dir / "data";
        const auto outside = dir / "outside";
        const bool files_linked = c.link && std::string_view{c.link} == "files";
        ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
        dir.write("data/state.db", "");  // an empty file is an empty database to SQLite
        ASSERT_EQ(::chmod((data / "state.db").c_str(), 0644), 0);
        dir.write("data/state.json.migrated", "{}");
        dir.write("data/setup-token", "");
        if (!files_linked) {
            ASSERT_EQ(::mkdir((data / "files").c_str(), 0755), 0);
        }
        if (c.other) {
            ASSERT_EQ(::mkdir((data / c.other).c_str(), 0755), 0);
            dir.write("data/notiz.txt", "nicht die des Servers");
            ASSERT_EQ(::chmod((data / "notiz.txt").c_str(), 0644), 0);
        }
        if (c.outside_is_dir) {
            ASSERT_EQ(::mkdir(outside.c_str(), c.outside_mode), 0);
            dir.write("outside/" + temp_name, "ein abgebrochener Upload");
        } else {
            dir.write("outside", "nicht die des Servers");
        }
        ASSERT_EQ(::chmod(outside.c_str(), c.outside_mode), 0);
        if (c.link) {
            ASSERT_EQ(::symlink(outside.c_str(), (data / c.link).c_str()), 0);
        }

        const std::map<std::string, std::string> env{{"CORVANE_BIND", "127.0.0.1:0"},
                                                     {"CORVANE_VOICE_BIND", "127.0.0.1:0"},
                                                     {"CORVANE_DATA_DIR", data.string()},
                                                     {"CORVANE_SETUP_TOKEN_FILE", (data / "setup-token").string()},
                                                     {"NO_COLOR", "1"}};
        testing::ChildProcess server{testing::server_binary(), {}, env};
        ASSERT_TRUE(server.wait_for_stdout("Corvane-Server lauscht auf")) << server.out() << server.err();
        server.send_signal(SIGTERM);
        ASSERT_EQ(server.wait(), 0) << server.err();

        expect_modes({{data, c.data_mode}, {data / "state.db", 0600}, {outside, c.outside_mode}});
        if (!files_linked) {
            expect_modes({{data / "files", 0700}});
        } else {
            EXPECT_FALSE(std::filesystem::exists(outside / temp_name));
        }
        if (c.other) {
            expect_modes({{data / c.other, 0755}, {data / "notiz.txt", 0644}});
        }

        const std::pair<char, std::string> placeholders[] = {{'@', data.string()},
                                                             {'%', std::filesystem::canonical(outside).string()}};
        auto paths = [&](std::string text) {
            for (const auto& [mark, path] : placeholders) {
                for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + path.size())) {
                    text.replace(at, 1, path);
                }
            }
            return text;
        };
        const auto& out = server.out();
        for (const auto& [said, expected] : {std::pair{"Zugriff für Gruppe und andere entzogen: ", c.closed},
                                             std::pair{"Zugriff für Gruppe und andere nicht entzogen: ", c.left}}) {
            const std::string line = std::string{"warning corvane_server: "} + said;
            if (*expected == '\0') {
                EXPECT_EQ(out.find(line), std::string::npos) << out;
                continue;
            }
            EXPECT_NE(out.find(line + paths(expected) + "\n"), std::string::npos) << out;
            EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace corvane::server
