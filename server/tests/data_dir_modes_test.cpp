#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>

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

}  // namespace
}  // namespace corvane::server
