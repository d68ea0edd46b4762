#pragma once

#include <string_view>

namespace corvane::server {

// Reported by --version and by the health probe; clients compare it.
inline constexpr std::string_view kVersion = "0.4.0";

}  // namespace corvane::server
