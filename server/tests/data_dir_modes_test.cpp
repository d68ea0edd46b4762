#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/src/app/open_state.hpp"
#include "server/src/base/config.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/persist/legacy.hpp"
#include "server/src/state/app_state.hpp"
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

}  // namespace
}  // namespace corvane::server
