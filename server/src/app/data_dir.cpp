#include "server/src/app/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/src/base/config.hpp"
#include "server/src/base/log.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/files/blob_temps.hpp"
#include "server/src/net/private_files.hpp"
#include "server/src/persist/io_error.hpp"
#include "server/src/persist/open.hpp"

namespace corvane::server {

namespace {

using core::Err;
using core::Result;

constexpr std::string_view kTarget = "corvane_server";
constexpr mode_t kOpenToOthers = 077;

std::string os_text(int error) {
    return persist::IoError::from_system(std::error_code{error, std::system_category()}).message;
}

std::string shown(const std::filesystem::path& data_dir, const char* name = nullptr) {
    if (!name) return data_dir.empty() ? std::string{"."} : display_lossy(data_dir.native());
    return display_lossy((data_dir / name).native());
}

// Instances made before their data was private, and copies restored under a umask of 022, have
// their secrets (password hashes, session digests) readable by every local account; SQLite gives
// new -wal and -shm files the database's mode, so they follow. The blobs are not walked: behind a
// closed directory none is reachable.
void close_to_others(int dir_fd, const std::filesystem::path& data_dir) {
    const std::string db = persist::kStateDbName;
    const std::vector<std::string> names = {"files", db, db + "-wal", db + "-shm", db + "-journal"};
    std::vector<std::string> changed;
    auto close_one = [&](const std::string& path_text, const struct stat& info, auto&& change_mode) {
        const mode_t before = info.st_mode & 07777;
        if ((before & kOpenToOthers) == 0) return;
        const mode_t after = before & ~kOpenToOthers;
        if (change_mode(after) != 0) {
            log::warn(kTarget, "Zugriff für Gruppe und andere auf {} nicht entzogen: {}", path_text, os_text(errno));
            return;
        }
        changed.push_back(fmt::format("{} {:04o} → {:04o}", path_text, before, after));
    };

    struct stat info{};
    if (::fstat(dir_fd, &info) == 0) {
        close_one(shown(data_dir), info, [&](mode_t mode) { return ::fchmod(dir_fd, mode); });
    }
    for (const auto& name : names) {
        if (::fstatat(dir_fd, name.c_str(), &info, 0) != 0) {
            if (errno != ENOENT) {
                log::warn(kTarget, "Zugriff für Gruppe und andere auf {} nicht entzogen: {}",
                          shown(data_dir, name.c_str()), os_text(errno));
            }
            continue;
        }
        close_one(shown(data_dir, name.c_str()), info,
                  [&](mode_t mode) { return ::fchmodat(dir_fd, name.c_str(), mode, 0); });
    }
    if (!changed.empty()) log::warn(kTarget, "Zugriff für Gruppe und andere entzogen: {}", fmt::join(changed, ", "));
}

void remove_leftover_temps(const std::filesystem::path& data_dir) {
    const auto dir = blobs::blob_dir(data_dir);
    auto removed = blobs::remove_temps(dir);
    if (!removed) {
        log::warn(kTarget, "Temporäre Dateien in {} nicht entfernt: {}", display_lossy(dir.native()),
                  removed.error().message);
        return;
    }
    if (removed->files == 0) return;
    log::info(kTarget, "Liegengebliebene temporäre Dateien in {} entfernt: {}, zusammen {} Bytes",
              display_lossy(dir.native()), removed->files, removed->bytes);
}

}  // namespace

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& data_dir) {
    // A directory that cannot be made or opened fails with the system's text alone, as opening
    // the state always has; only the held directory is a refusal of our own, naming it.
    auto failed = [](int error) { return Err{os_text(error)}; };
    // The working directory exists; the file system would refuse to create it.
    if (!data_dir.empty()) {
        if (auto ec = net::create_private_directories(data_dir)) return failed(ec.value());
    }
    const char* path = data_dir.empty() ? "." : data_dir.c_str();
    DataDirLock lock{::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (lock.fd() < 0) return failed(errno);
    while (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            return Err{fmt::format("Datenverzeichnis {} nicht verfügbar: wird bereits von einem anderen "
                                   "Prozess verwendet",
                                   shown(data_dir))};
        }
        return failed(errno);
    }
    return lock;
}

Result<DataDirLock, std::string> take_data_dir(const std::filesystem::path& data_dir) {
    auto lock = lock_data_dir(data_dir);
    if (!lock) return lock;
    close_to_others(lock->fd(), data_dir);
    remove_leftover_temps(data_dir);
    return lock;
}

}  // namespace corvane::server
