#include "server/src/net/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace corvane::server::net {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code require_directory(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& dir) {
    // Walk up to the first level that exists, then create the rest top-down: std::filesystem's
    // create_directories would give every level the umask's mode instead.
    std::vector<std::filesystem::path> missing;
    for (auto level = dir; !level.empty(); level = level.parent_path()) {
        struct stat info{};
        if (::stat(level.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (errno != ENOENT) return last_error();
        missing.push_back(level);
        if (level == level.parent_path()) break;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (::mkdir(level->c_str(), kPrivateDirMode) == 0) continue;
        // Made meanwhile by someone else (or named twice, as "data/" and "data"): fine if a directory.
        if (errno != EEXIST) return last_error();
        if (auto ec = require_directory(*level)) return ec;
    }
    return {};
}

}  // namespace corvane::server::net
