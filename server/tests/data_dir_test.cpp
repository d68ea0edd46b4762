#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/app/data_dir.hpp"
#include "server/src/base/config.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::TempDir;

// A network file system without locks refuses every flock: the start cannot keep a second server
// out, and its one error line says which directory and why, as the held directory's line does.
TEST(DataDir, ALockTheFileSystemRefusesNamesTheDirectory) {
    TempDir dir;
    const auto data = dir / "data";
    auto* const saved = flock_data_dir;
    flock_data_dir = [](int, int) {
        errno = ENOLCK;
        return -1;
    };
    auto locked = lock_data_dir(data);
    flock_data_dir = saved;

    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "Datenverzeichnis " + data.string() + " nicht sperrbar: No locks available (os error 37)");
}

// An earlier process may have renamed a blob into place and ended before its directory sync. A
// store that finds the name later trusts it as durable, so the start syncs `files/` once; a
// `files` link leads to where the stores put their blobs, so the folder it leads to is synced.
TEST(DataDir, TheStartSyncsTheBlobNamesAnEarlierRunLeft) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "files a link to a folder on another disk" : "files a folder");
        TempDir dir;
        Config config;
        config.data_dir = dir / "data";
        const std::string blob_folder = linked ? "other-disk" : "data/files";
        std::filesystem::create_directories(config.data_dir);
        std::filesystem::create_directories(dir / blob_folder);
        if (linked) std::filesystem::create_directory_symlink(dir / blob_folder, config.data_dir / "files");
        dir.write(blob_folder + "/" + blobs::sha256_hex("x"), "x");
        std::vector<std::filesystem::path> synced;
        blobs::directory_synced = [&](const std::filesystem::path& d) { synced.push_back(d); };
        auto taken = take_data_dir(config);
        blobs::directory_synced = nullptr;

        ASSERT_TRUE(taken) << taken.error();
        EXPECT_EQ(synced, std::vector<std::filesystem::path>{config.data_dir / "files"});
    }
}

}  // namespace
}  // namespace corvane::server
