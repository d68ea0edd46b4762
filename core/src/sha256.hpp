#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace corvane::core {

// Sessions, invitation codes and bot tokens are looked up by the SHA-256 digest of the
// secret, and stored sections are compared by theirs.
using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes of a text.
Digest sha256(std::string_view bytes);

}  // namespace corvane::core
