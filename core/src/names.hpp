#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/src/errors.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

inline constexpr std::size_t kMaxNameChars = 64;

namespace actions {

// The one rule for every display name the community stores (community, role,
// category and channel names, conversation titles): trimmed of white space,
// 1 to 64 scalar values, no control characters. Returns the trimmed copy.
Result<std::string, CoreError> validate_name(std::string_view name);

}  // namespace actions
}  // namespace corvane::core
