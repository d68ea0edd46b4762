#pragma once

#include <cstdint>
#include <optional>

namespace corvane::server::net {

// Raises the soft limit on open descriptors to the hard limit, so that thousands of gateway
// connections fit; returns the limit now in force, or nothing when it cannot be read.
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace corvane::server::net
