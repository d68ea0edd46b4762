/*
 * Converts digests to and from hex text. Encoding writes two lower-case digits per byte, high
 * nibble first. Decoding accepts either case but refuses text of the wrong length or with any
 * non-hex character.
 */
#include "core/src/accounts.hpp"

namespace corvane::core {

namespace {

// Maps one hex digit of either case to 0–15, and anything else to -1, which the decoder treats as
// a refusal.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode_hash_hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // Example: byte 0xa7 gives 'a' from the high nibble and '7' from the low one.
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0xf];
    }
    return text;
}

std::optional<Digest> decode_hash_hex(std::string_view text) {
    Digest digest{};
    // Checked before any digit is read, so a short text is never indexed past its end.
    if (text.size() != digest.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

}  // namespace corvane::core
