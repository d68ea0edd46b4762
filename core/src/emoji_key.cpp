/*
 * Turns an emoji key back into the text form that parse_emoji_key reads.
 */
#include "core/src/emoji_key.hpp"

namespace corvane::core {

std::string EmojiKey::fmt() const {
    return kind == Kind::custom ? "custom:" + std::to_string(id) : text;
}

}  // namespace corvane::core
