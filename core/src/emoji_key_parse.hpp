#pragma once

#include <optional>
#include <string_view>

#include "core/src/emoji_key.hpp"

namespace corvane::core {

// Reads the text form of a reaction key: "custom:" and a decimal u64 id (leading zeros allowed),
// or a Unicode emoji of 1 to 16 characters. Plain ASCII is refused unless the text is a keycap
// sequence (U+20E3), and then only '#', '*' and digits, so words and numbers never become keys.
std::optional<EmojiKey> parse_emoji_key(std::string_view text);

}  // namespace corvane::core
