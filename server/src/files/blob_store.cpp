#include "server/src/files/blob_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/src/accounts.hpp"
#include "core/src/sha256.hpp"
#include "server/src/files/blob_temps.hpp"
#include "server/src/net/private_files.hpp"

namespace corvane::server::blobs {
namespace {

IoError last_error() { return IoError::from_system(std::error_code{errno, std::system_category()}); }

IoError not_a_digest() { return IoError{persist::IoErrorKind::invalid_input, "kein SHA-256", 0}; }

core::Result<std::filesystem::path, IoError> blob_path(const std::filesystem::path& dir, std::string_view digest) {
    if (!is_blob_name(digest)) return core::Err{not_a_digest()};
    return dir / std::string{digest};
}

// Closes on every path out; a close error that matters is checked by hand before.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// The blob names (by full path) that a store of this process renamed into place and that no
// completed directory sync has covered since: only a sync that began after a rename covers it.
// Normally empty: an entry lives from just before a rename until a sync begun after it ends, or
// until the name is removed after it. Only a failed sync leaves one behind, until a later sync of
// the name succeeds or the name goes (the caller of a store whose sync failed collects its blob, so
// a failing device does not grow the map with each new content). Renames are numbered process-wide
// in order, and a sync covers the numbers handed out before it began; a number never repeats, so a
// sync that ends after its entry went and another came (the name deleted and renamed anew) marks
// nothing of the new one. A removal settles the numbers handed out before its unlink, as a sync
// does: each of those renames had put its file in place before the unlink, which took that file
// away (or found it taken already). A rename still under way gets a later number and stays
// uncovered.
class Uncovered {
public:
    using Mark = std::uint64_t;

    // Before the rename, so that whoever finds the name right after it also finds it here.
    void renaming(const std::string& path) {
        std::scoped_lock lock{mutex_};
        ++names_[path].renaming;
    }
    // After the rename (`renamed` false: it failed). The mark a sync begun from now on covers.
    Mark renamed(const std::string& path, bool renamed) {
        std::scoped_lock lock{mutex_};
        auto entry = names_.find(path);
        --entry->second.renaming;
        const Mark mark = renamed ? (entry->second.renamed = ++renames_) : entry->second.renamed;
        drop_if_covered(entry);
        return mark;
    }
    // None while every rename of the name is covered; else the mark a sync begun from now on
    // covers. A rename under way is not covered by it, and stays uncovered until a later sync.
    std::optional<Mark> uncovered(const std::string& path) const {
        std::scoped_lock lock{mutex_};
        auto entry = names_.find(path);
        if (entry == names_.end()) return std::nullopt;
        return entry->second.renamed;
    }
    // After a sync of the directory that began once `mark` had been handed out has succeeded.
    void covered(const std::string& path, Mark mark) { settle(path, mark); }
    // Before an unlink of a name: the mark it settles once it has succeeded.
    Mark removing() const {
        std::scoped_lock lock{mutex_};
        return renames_;
    }
    // After that unlink removed the name or found it gone; a failed one settles nothing.
    void removed(const std::string& path, Mark mark) { settle(path, mark); }
    std::size_t size() const {
        std::scoped_lock lock{mutex_};
        return names_.size();
    }

private:
    struct Entry {
        int renaming = 0;  // stores between their renaming() and their renamed()
        Mark renamed = 0;  // the latest rename of the name
        Mark covered = 0;  // the latest rename a completed sync covers, or a removal settled
    };
    using Names = std::unordered_map<std::string, Entry>;
    // Every rename of the name numbered up to `mark` no longer needs a sync. An entry whose store
    // is between its renaming() and its renamed() stays: that call finds it.
    void settle(const std::string& path, Mark mark) {
        std::scoped_lock lock{mutex_};
        auto entry = names_.find(path);
        if (entry == names_.end()) return;
        entry->second.covered = std::max(entry->second.covered, mark);
        drop_if_covered(entry);
    }
    void drop_if_covered(Names::iterator entry) {
        if (entry->second.renaming == 0 && entry->second.covered >= entry->second.renamed) names_.erase(entry);
    }

    mutable std::mutex mutex_;
    Names names_;
    Mark renames_ = 0;
};

// Made on first use and never destroyed: a store may still run on a lane while the process ends.
Uncovered& uncovered() {
    static Uncovered* const names = new Uncovered;
    return *names;
}

core::Result<void, IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::Err{last_error()};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

core::Result<void, IoError> write_flushed(const std::string& path, std::string_view bytes) {
    // The blob takes this mode with the rename.
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, net::kPrivateFileMode)};
    if (file.fd < 0) return core::Err{last_error()};
    if (auto written = write_all(file.fd, bytes); !written) return written;
    if (::fsync(file.fd) != 0) return core::Err{last_error()};
    if (::close(file.release()) != 0) return core::Err{last_error()};
    return {};
}

core::Result<void, IoError> sync_directory(const std::filesystem::path& dir) {
    Fd handle{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (handle.fd < 0) return core::Err{last_error()};
    return sync_names(handle.fd, dir);
}

// A blob renamed into a directory whose own entry is not yet durable could vanish with it, so
// every level made here is synced in its parent before the first blob goes in.
core::Result<void, IoError> create_durable_directories(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;  // innermost first
    for (auto level = dir; !level.empty(); level = level.parent_path()) {
        struct stat info{};
        if (::stat(level.c_str(), &info) == 0) break;
        missing.push_back(level);
        if (level == level.parent_path()) break;
    }
    if (missing.empty()) return {};
    if (auto ec = net::create_private_directories(dir)) return core::Err{IoError::from_system(ec)};
    for (const auto& level : missing) {
        const auto parent = level.parent_path();
        if (auto synced = sync_directory(parent.empty() ? std::filesystem::path{"."} : parent); !synced) return synced;
    }
    return {};
}

}  // namespace

std::function<void(const std::filesystem::path&)> directory_synced;
int (*sync_directory_fd)(int fd) = ::fsync;

core::Result<void, IoError> sync_names(int dir_fd, const std::filesystem::path& dir) {
    if (sync_directory_fd(dir_fd) != 0) return core::Err{last_error()};
    if (directory_synced) directory_synced(dir);
    return {};
}

std::filesystem::path blob_dir(const std::filesystem::path& data_dir) { return data_dir / "files"; }

std::string sha256_hex(std::string_view bytes) { return core::encode_hash_hex(core::sha256(bytes)); }

bool is_blob_name(std::string_view name) {
    if (name.size() != 64) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_durable(const std::filesystem::path& dir, std::string_view digest) {
    auto path = blob_path(dir, digest);
    if (!path) return false;
    // The stat before the lookup: a rename the stat sees was entered before it.
    struct stat existing{};
    return ::stat(path->c_str(), &existing) == 0 && !uncovered().uncovered(*path);
}

core::Result<std::string, IoError> store(const std::filesystem::path& dir, std::string_view bytes,
                                         const Named& named) {
    std::string digest = sha256_hex(bytes);
    auto path = blob_path(dir, digest);
    if (!path) return core::Err{path.error()};
    // Same name, same content: whatever stands there was renamed in whole after its flush. Its
    // name is durable unless a store here renamed it and no sync begun after that has completed;
    // then a sync of our own, begun after the name was seen, covers it (the other store may still
    // be in its own sync, or may have failed it). Content stored long ago costs a lookup in an
    // empty map.
    struct stat existing{};
    if (::stat(path->c_str(), &existing) == 0) {
        if (named) named(digest);
        if (auto mark = uncovered().uncovered(*path)) {
            if (auto synced = sync_directory(dir); !synced) return core::Err{synced.error()};
            uncovered().covered(*path, *mark);
        }
        return digest;
    }

    if (auto made = create_durable_directories(dir); !made) return core::Err{made.error()};

    const std::string temp = (dir / new_temp_name(digest)).string();
    auto written = write_flushed(temp, bytes);
    Uncovered::Mark mark = 0;
    if (written) {
        uncovered().renaming(*path);
        const bool renamed = ::rename(temp.c_str(), path->c_str()) == 0;
        if (!renamed) written = core::Err{last_error()};
        mark = uncovered().renamed(*path, renamed);
    }
    if (!written) {
        // A half-written temporary file is never looked at again; left behind, a full disk
        // would only fill up further.
        ::unlink(temp.c_str());
        return core::Err{written.error()};
    }
    if (named) named(digest);
    // Answered only once the name is durable too: a record saved after this may name it. Should
    // the sync fail, the blob stays, whole, for the caller to collect, and a store of the same
    // content meanwhile syncs before it trusts it.
    if (auto synced = sync_directory(dir); !synced) return core::Err{synced.error()};
    uncovered().covered(*path, mark);
    return digest;
}

core::Result<std::string, IoError> read(const std::filesystem::path& dir, std::string_view digest) {
    auto path = blob_path(dir, digest);
    if (!path) return core::Err{path.error()};
    Fd file{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return core::Err{last_error()};
    struct stat info{};
    if (::fstat(file.fd, &info) != 0) return core::Err{last_error()};
    // Read straight into the answer's buffer: downloads hand this string on without a copy.
    std::string content(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0, '\0');
    std::size_t filled = 0;
    char tail[1 << 16];  // a file that grew since fstat goes on here, not by regrowing the whole buffer
    for (;;) {
        const bool room = filled < content.size();
        const ssize_t n = room ? ::read(file.fd, content.data() + filled, content.size() - filled)
                               : ::read(file.fd, tail, sizeof tail);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::Err{last_error()};
        }
        if (n == 0) break;
        if (room) {
            filled += static_cast<std::size_t>(n);
        } else {
            content.append(tail, static_cast<std::size_t>(n));
            filled = content.size();
        }
    }
    content.resize(filled);
    return content;
}

core::Result<void, IoError> remove(const std::filesystem::path& dir, std::string_view digest) {
    auto path = blob_path(dir, digest);
    if (!path) return core::Err{path.error()};
    // Taken before the unlink: a rename numbered up to it happened before, so the unlink takes its
    // file away; one that happens after gets a later number.
    const Uncovered::Mark mark = uncovered().removing();
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return core::Err{last_error()};
    uncovered().removed(*path, mark);
    return {};
}

std::size_t uncovered_names() { return uncovered().size(); }

}  // namespace corvane::server::blobs
