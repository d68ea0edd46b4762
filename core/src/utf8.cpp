/*
 * Decodes UTF-8 one scalar value at a time and builds scalar counting and white-space trimming on
 * that decoder. decode never fails: a bad lead byte, a truncated sequence, a bad continuation byte
 * or an out-of-range value yields U+FFFD with length 1. Loops that advance by the returned length
 * therefore always move forward and resume at the very next byte.
 */
#include "core/src/utf8.hpp"

namespace corvane::core::utf8 {

Decoded decode(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    // ASCII bytes decode to themselves in one byte.
    if (lead < 0x80) return {lead, 1};

    std::size_t length;
    char32_t scalar;
    char32_t min;
    // The lead byte's high bits give the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx
    // four; a stray continuation byte or 0xF8..0xFF falls through to the replacement.
    if ((lead & 0xE0) == 0xC0) {
        // min is the smallest scalar that needs this length; e.g. C0 80 decodes to 0, below 0x80,
        // so it is replaced as overlong.
        length = 2, scalar = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, scalar = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, scalar = lead & 0x07, min = 0x10000;
    } else {
        return {kReplacement, 1};
    }
    if (pos + length > text.size()) return {kReplacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return {kReplacement, 1};
        // Each continuation byte adds six low bits; e.g. E2 82 AC gives 0x2, then 0x82, then
        // 0x20AC.
        scalar = (scalar << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not scalar values.
    if (scalar < min || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return {kReplacement, 1};
    }
    return {scalar, length};
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    // A malformed sequence of n bytes counts as n scalars, one replacement for each byte.
    for (std::size_t pos = 0; pos < text.size(); pos += decode(text, pos).length) ++count;
    return count;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode(text, begin);
        // U+FFFD is not white space, so a malformed byte ends the leading trim.
        if (!is_white_space(d.scalar)) break;
        begin += d.length;
    }
    // Walk forward once more and remember where the last non-space scalar
    // ends; scanning UTF-8 backwards would need its own resynchronisation.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        const Decoded d = decode(text, pos);
        pos += d.length;
        if (!is_white_space(d.scalar)) end = pos;
    }
    return text.substr(begin, end - begin);
}

}  // namespace corvane::core::utf8
