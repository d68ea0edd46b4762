#pragma once

#include <filesystem>
#include <string>

#include "core/src/result.hpp"

namespace corvane::server {

struct Config;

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
// empty path names the working directory. The configured path is followed when it is a link: that
// is where the operator put the data.
core::Result<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& data_dir);

// The lock's system call; tests put another in its place to see a file system that refuses locks.
extern int (*flock_data_dir)(int fd, int operation);

// Start-up's hold on the data directory, before the state is opened: takes it; refuses, before
// anything else is opened or changed, an entry the start would open that is not what it must be
// (a FIFO, a socket, a device, a directory or a dangling link where the database, the older state
// file or the setup token of a new instance must be a regular file; at the database's companions,
// which lie beside the file its name resolves to and are named after it, what SQLite would wait
// on, fail on or lose saves through; anything but a directory as `files`), naming it in the
// error, and for a new instance refuses a setup-token path before it makes the data directory;
// closes `files/` and the database files to group and others where they are open, and the
// directory itself when it holds nothing but the server's own entries (one warning says what
// changed, one what was left and why); removes the blob store's temporary files of an earlier run
// (one info line when there were any) and syncs `files/`, so that every blob name found later is
// durable. A `files` link to a directory is swept and synced where it leads, and named only when
// its target is open to others; no mode is changed through a link, and a link of another of the
// server's names is named and left.
core::Result<DataDirLock, std::string> take_data_dir(const Config& config);

// The configured setup-token path, looked at only when the token will be written there (the
// instance has no owner): refused, naming it, unless it is a regular file, a link to one or
// absent, since the write would wait on a FIFO for good or create whatever a dangling link names.
// An instance with an owner never writes the token, so whatever an older layout left at that path
// is no concern of its start.
core::Result<void, std::string> check_setup_token_path(const Config& config);

}  // namespace corvane::server
