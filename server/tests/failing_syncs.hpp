#pragma once

#include <cerrno>
#include <filesystem>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "server/src/files/blob_store.hpp"

namespace corvane::server::testing {

// While it lives, every sync of the directory `dir` by the blob store fails with EIO, as on a device
// that fails its writes; other directories sync as usual. `dir` need not exist yet. Made and ended
// only while no store runs.
class FailingSyncs {
public:
    explicit FailingSyncs(std::filesystem::path dir) : saved_(blobs::sync_directory_fd) {
        failing() = std::move(dir);
        blobs::sync_directory_fd = sync;
    }
    ~FailingSyncs() {
        blobs::sync_directory_fd = saved_;
        failing().clear();
    }
    FailingSyncs(const FailingSyncs&) = delete;
    FailingSyncs& operator=(const FailingSyncs&) = delete;

private:
    static std::filesystem::path& failing() {
        static std::filesystem::path dir;
        return dir;
    }
    // By identity, not by name: the store syncs through a descriptor.
    static int sync(int fd) {
        struct stat synced{};
        struct stat dir{};
        if (::fstat(fd, &synced) == 0 && ::stat(failing().c_str(), &dir) == 0 && synced.st_dev == dir.st_dev &&
            synced.st_ino == dir.st_ino) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    }

    int (*saved_)(int);
};

}  // namespace corvane::server::testing
