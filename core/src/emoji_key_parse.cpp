/*
 * Parses a reaction key's text: either a custom emoji id or a short Unicode emoji. The custom
 * branch is a decimal parse with an overflow guard. The Unicode branch decodes once to count
 * scalars and spot a keycap, then filters every scalar.
 */
#include "core/src/emoji_key_parse.hpp"

#include <limits>
#include <string>

#include "core/src/utf8.hpp"

namespace corvane::core {
namespace {

constexpr std::string_view kCustomPrefix = "custom:";
constexpr char32_t kKeycap = 0x20E3;
constexpr std::size_t kMaxEmojiChars = 16;

std::optional<EmojiId> parse_id(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    EmojiId value = 0;
    constexpr auto kMax = std::numeric_limits<EmojiId>::max();
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<EmojiId>(c - '0');
        // Overflow guard before multiplying: with value 1844674407370955161, digit 5 passes and
        // yields the u64 maximum, while digit 6 fails.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_keycap_ascii(char32_t c) { return c == '#' || c == '*' || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<EmojiKey> parse_emoji_key(std::string_view text) {
    if (text.starts_with(kCustomPrefix)) {
        const auto id = parse_id(text.substr(kCustomPrefix.size()));
        if (!id) return std::nullopt;
        return EmojiKey::custom(*id);
    }

    bool has_keycap = false;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const utf8::Decoded d = utf8::decode(text, pos);
        // A malformed byte is not an emoji; keeping it would put invalid UTF-8 into stored
        // reactions and every JSON text written from them.
        if (d.scalar == utf8::kReplacement && d.length != 3) return std::nullopt;
        // A keycap anywhere lifts the ASCII ban for the whole text, as in '1', U+FE0F, U+20E3.
        has_keycap = has_keycap || d.scalar == kKeycap;
        ++count;
        pos += d.length;
    }
    // Counted in scalars, not bytes or graphemes: 17 code points fail even if they render as one
    // emoji.
    if (count == 0 || count > kMaxEmojiChars) return std::nullopt;

    const bool allowed = utf8::all_of(text, [&](char32_t c) {
        if (c < 0x80) return has_keycap && is_keycap_ascii(c);
        return !utf8::is_control(c) && !utf8::is_white_space(c);
    });
    if (!allowed) return std::nullopt;
    return EmojiKey::unicode(std::string{text});
}

}  // namespace corvane::core
