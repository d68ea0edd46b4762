#pragma once

#include <filesystem>
#include <system_error>

namespace corvane::server::net {

// The data directory holds password hashes, sessions, private messages and key packages: what
// the server creates there is for its own user alone. The modes are given at creation, so a
// service's usual umask cannot widen them, and nothing that already exists is changed.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` and every missing level above it with kPrivateDirMode; levels that exist keep the
// mode the operator gave them. An existing directory is no error; the system's error otherwise.
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace corvane::server::net
