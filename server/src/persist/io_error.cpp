/*
 * Builds IoError values. from_system maps a few generic error conditions onto the coarse kinds and
 * keeps the operating system's wording with its number. sqlite_code is 0 for all three
 * constructors.
 */
#include "server/src/persist/io_error.hpp"

#include <cerrno>

namespace corvane::server::persist {

IoError IoError::invalid_data(std::string message) {
    return IoError{IoErrorKind::invalid_data, std::move(message), 0};
}

IoError IoError::other(std::string message) { return IoError{IoErrorKind::other, std::move(message), 0}; }

IoError IoError::from_system(std::error_code code) {
    IoErrorKind kind = IoErrorKind::other;
    // EPERM and EROFS also count as permission_denied, so a read-only mount looks like a refused
    // write; unlisted codes such as ENOSPC stay other.
    if (code == std::errc::no_such_file_or_directory) kind = IoErrorKind::not_found;
    else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
             code == std::errc::read_only_file_system)
        kind = IoErrorKind::permission_denied;
    else if (code == std::errc::file_exists) kind = IoErrorKind::already_exists;
    else if (code == std::errc::invalid_argument) kind = IoErrorKind::invalid_input;
    // For ENOENT on Linux this reads "No such file or directory (os error 2)".
    return IoError{kind, code.message() + " (os error " + std::to_string(code.value()) + ")", 0};
}

}  // namespace corvane::server::persist
