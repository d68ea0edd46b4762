#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/sha256.hpp"

namespace corvane::core {

// Codes are 10 characters of a 32-letter alphabet that leaves out I, L, O and U, so a code read
// aloud or copied by hand cannot be mistaken for another.
inline constexpr std::string_view kInviteAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kInviteCodeLength = 10;

using InviteDigest = Digest;

// Forgives how people type a code: blanks and hyphens between groups, lower case, and the letters
// I, L, O typed for the digits 1 and 0. Anything else that is not in the alphabet makes it invalid.
std::optional<std::string> normalize_invite_code(std::string_view typed);

// The key under which the server data keeps a code; the code itself is never stored.
InviteDigest invite_code_digest(std::string_view normalized_code);

}  // namespace corvane::core
