#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/src/ids.hpp"

namespace corvane::core {

// The emoji a reaction names: a custom emoji of the community by id, or a
// Unicode emoji by its text. `id` is 0 for unicode keys and `text` empty for
// custom ones, so field-wise equality is key equality.
struct EmojiKey {
    enum class Kind : std::uint8_t { custom = 0, unicode = 1 };
    Kind kind = Kind::unicode;
    EmojiId id = 0;
    std::string text;

    static EmojiKey custom(EmojiId id) { return EmojiKey{Kind::custom, id, {}}; }
    static EmojiKey unicode(std::string text) { return EmojiKey{Kind::unicode, 0, std::move(text)}; }

    // "custom:" and the decimal id, or the Unicode text unchanged.
    std::string fmt() const;

    bool operator==(const EmojiKey&) const = default;
};

}  // namespace corvane::core
