#pragma once

#include <filesystem>
#include <string>

#include "core/src/result.hpp"

namespace corvane::server {

// The data directory taken by this process: two servers on one directory would each write the
// database from their own memory, and the changes one of them answered would be gone after the
// next restart. The hold is an flock on the directory itself, so nothing is created for it,
// nothing is left behind, and the kernel drops it when the process ends, kill -9 included.
class DataDirLock {
public:
    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&&) = delete;
    ~DataDirLock();

    // The directory's descriptor: steps on the taken directory work through it.
    int fd() const noexcept { return fd_; }
    // Gives the descriptor up to the process: it is never closed, so the hold lasts until the very
    // end, past work that still finishes after the stop.
    void keep_until_exit() && noexcept { fd_ = -1; }

private:
    friend core::Result<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& data_dir);
    explicit DataDirLock(int fd) noexcept : fd_(fd) {}

    int fd_;
};

// Creates the directory when missing and takes it; the error is the text start-up prints. An
// empty path names the working directory.
core::Result<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& data_dir);

// Start-up's hold on the data directory, before the state is opened: takes it, closes it, `files/`
// and the database files to group and others where they are open (one warning says what changed),
// and removes the blob store's temporary files of an earlier run (one info line when there were any).
core::Result<DataDirLock, std::string> take_data_dir(const std::filesystem::path& data_dir);

}  // namespace corvane::server
