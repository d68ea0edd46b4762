#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::core::utf8 {

// Texts reach the model as UTF-8 that the JSON reader already checked. Should
// a malformed sequence slip through anyway, each bad byte decodes as U+FFFD on
// its own, so counting and trimming stay total and never read past the end.
inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t scalar;
    std::size_t length;  // bytes consumed, at least 1 unless at the end
};

// Length of the well-formed sequence whose lead byte (>= 0x80) is at p, or 0 when none starts
// there: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut off by `end`.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char b0 = p[0];
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (p[i] < lo || p[i] > hi) return 0;
        lo = 0x80;
        hi = 0xbf;
    }
    return length;
}

// True when the bytes are well-formed UTF-8 throughout.
inline bool is_valid(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t length = sequence_length(p, end);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

// Decodes the scalar value that starts at byte `pos` (pos < text.size()).
Decoded decode(std::string_view text, std::size_t pos);

// Unicode scalar values in the text (not bytes).
std::size_t count_scalars(std::string_view text);

// The Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// C0 controls and U+007F..U+009F.
bool is_control(char32_t c);

// The text without White_Space at either end; inner white space stays.
std::string_view trim(std::string_view text);

// Calls f(scalar) for each scalar value; stops early when f returns false.
template <class F>
bool all_of(std::string_view text, F f) {
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode(text, pos);
        if (!f(d.scalar)) return false;
        pos += d.length;
    }
    return true;
}

}  // namespace corvane::core::utf8
