/*
 * Encodes bytes as standard padded base64 through OpenSSL's EVP_EncodeBlock. Decodes with a strict
 * hand-written decoder that accepts only canonical text. Decoding splits the input into full body
 * groups of four characters and a final group of one to four characters. Padding, length and
 * leftover bits are checked only in that final group.
 */
#include "core/src/json/base64.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace corvane::json {
namespace {

constexpr std::uint8_t kInvalid = 0xff;

// Maps each alphabet byte to its 6-bit value and every other byte to kInvalid, so "=" and
// whitespace are rejected anywhere in the body.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto kDecode = make_decode_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t old = out.size();
    // Four characters per three bytes, rounded up: 5 bytes give 8 characters. The extra byte holds
    // the NUL and is cut off again by the resize to n.
    const std::size_t encoded = 4 * ((bytes.size() + 2) / 3);
    out.resize(old + encoded + 1);  // EVP_EncodeBlock writes a terminating NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + old), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(old + static_cast<std::size_t>(n));
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out, std::string& error) {
    // Cleared first; on failure out may still hold the bytes decoded before the error.
    out.clear();
    const std::size_t n = text.size();
    if (n == 0) return true;
    // Every group but the last is decoded plainly; the last (1 to 4 characters) carries the padding.
    const std::size_t body = n % 4 == 0 ? n - 4 : n - n % 4;
    out.reserve(n / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const auto c = static_cast<unsigned char>(text[i + j]);
            const std::uint8_t v = kDecode[c];
            if (v == kInvalid) {
                error = invalid_symbol(i + j, c);
                return false;
            }
            // Four 6-bit values pack into 24 bits, pushed high byte first.
            group = group << 6 | v;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }
    std::size_t padding = 0, first_padding = 0, symbols = 0;
    std::uint32_t bits = 0;
    unsigned char last = 0;
    for (std::size_t j = 0; body + j < n; ++j) {
        const auto c = static_cast<unsigned char>(text[body + j]);
        if (c == '=') {
            // Padding may only follow two or three symbols of the group.
            if (j < 2) {
                error = invalid_symbol(body + (padding > 0 ? first_padding : j), c);
                return false;
            }
            if (padding == 0) first_padding = j;
            ++padding;
            continue;
        }
        // A symbol after any "=" is an error, reported at the first "=".
        if (padding > 0) {
            error = invalid_symbol(body + first_padding, '=');
            return false;
        }
        const std::uint8_t v = kDecode[c];
        if (v == kInvalid) {
            error = invalid_symbol(body + j, c);
            return false;
        }
        last = c;
        bits = bits << 6 | v;
        ++symbols;
    }
    // One symbol holds only 6 bits, less than a byte.
    if (symbols == 1) {
        error = fmt::format("Invalid input length: {}", n);
        return false;
    }
    // Symbols plus padding must fill the group, so unpadded text such as a lone two-symbol final
    // group fails here.
    if ((symbols + padding) % 4 != 0) {
        error = "Invalid padding";
        return false;
    }
    // Two symbols give 12 bits: the low 4 must be zero and the remaining 8 make one byte. Three
    // symbols give 18 bits: the low 2 must be zero and 16 make two bytes.
    const std::size_t unused = symbols * 6 % 8;  // 0, 4 (two symbols) or 2 (three symbols)
    if ((bits & ((1u << unused) - 1)) != 0) {
        error = fmt::format("Invalid last symbol {}, offset {}.", last, body + symbols - 1);
        return false;
    }
    bits >>= unused;
    const std::size_t bytes = symbols * 6 / 8;
    for (std::size_t k = bytes; k > 0; --k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * (k - 1))));
    return true;
}

}  // namespace corvane::json
