#include "server/src/files/blob_temps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "server/src/base/auth.hpp"
#include "server/src/files/blob_store.hpp"

namespace corvane::server::blobs {

namespace {

constexpr std::size_t kRandomChars = 16;
constexpr std::string_view kTempSuffix = ".tmp";

}  // namespace

std::string new_temp_name(std::string_view digest) {
    // Appended rather than added up: g++ 12 at -O3 takes the chain of operator+ for an overlapping
    // copy (-Wrestrict), which fails a release build with warnings as errors.
    const std::string token = new_token().token;
    std::string name;
    name.reserve(1 + digest.size() + 1 + kRandomChars + kTempSuffix.size());
    name += '.';
    name += digest;
    name += '.';
    name += std::string_view{token}.substr(0, kRandomChars);
    name += kTempSuffix;
    return name;
}

bool is_temp_name(std::string_view name) {
    if (name.size() != 1 + 64 + 1 + kRandomChars + kTempSuffix.size()) return false;
    if (name[0] != '.' || name[65] != '.' || name.substr(66 + kRandomChars) != kTempSuffix) return false;
    if (!is_blob_name(name.substr(1, 64))) return false;
    for (char c : name.substr(66, kRandomChars)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

core::Result<RemovedTemps, persist::IoError> remove_temps(int dir_fd) {
    auto system_error = [](int error) { return persist::IoError::from_system(std::error_code{error, std::system_category()}); };
    // The listing takes a descriptor of its own, so the caller's stays open.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return core::Err{system_error(errno)};
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        const int error = errno;
        ::close(listing_fd);
        return core::Err{system_error(error)};
    }
    RemovedTemps removed;
    for (errno = 0; const dirent* entry = ::readdir(listing); errno = 0) {
        if (!is_temp_name(entry->d_name)) continue;
        struct stat info{};
        // Not followed: a link of that name is no store's, and neither is what it points to.
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) != 0) continue;
        ++removed.files;
        removed.bytes += static_cast<std::uint64_t>(info.st_size);
    }
    const int listing_error = errno;
    ::closedir(listing);
    if (listing_error != 0) return core::Err{system_error(listing_error)};
    return removed;
}

}  // namespace corvane::server::blobs
