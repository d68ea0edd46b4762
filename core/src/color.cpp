/*
 * Reads and writes role colours as "#rrggbb". Parse checks the exact shape and turns each digit
 * pair into one channel byte. Fmt writes the channels as zero-padded lower-case hex.
 */
#include "core/src/color.hpp"

#include <fmt/format.h>

namespace corvane::core {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<Color, std::string> Color::parse(std::string_view text) {
    // Checking length and '#' first lets the loop read indices 1 through 6 without further bounds
    // checks.
    if (text.size() != 7 || text[0] != '#') return Err{std::string{text}};
    std::uint8_t bytes[3];
    for (int i = 0; i < 3; ++i) {
        const int high = hex_value(text[1 + 2 * i]);
        const int low = hex_value(text[2 + 2 * i]);
        if (high < 0 || low < 0) return Err{std::string{text}};
        // Example: "#1A2b3C" gives red 0x1a, green 0x2b and blue 0x3c.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return Color{bytes[0], bytes[1], bytes[2]};
}

// Zero padding keeps each channel two digits wide, so red 5 is written "05" and the result always
// parses back.
std::string Color::fmt() const { return fmt::format("#{:02x}{:02x}{:02x}", red, green, blue); }

}  // namespace corvane::core
