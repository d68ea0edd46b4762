/*
 * Tests text validation helpers: trimming and limiting names, counting UTF-8 scalars including
 * malformed bytes, parsing hex colours, and formatting emoji keys. Each table pairs an input with
 * the expected result or with none for a refusal, and checks the error a refusal gives.
 */
#include "core/src/names.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/src/color.hpp"
#include "core/src/emoji_key.hpp"
#include "core/src/utf8.hpp"

namespace corvane::core {
namespace {

// Joins n copies of unit, so lengths can be given in characters regardless of their byte size.
std::string repeat(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

struct NameCase {
    std::string input;
    std::optional<std::string> stored;  // none: refused
};

// Unicode white space is trimmed at both ends. Inside a name, white space may stay, but any
// control character (C0, DEL or C1, tab and NUL included) refuses it, while a no-break space does
// not. The limit is 64 characters after trimming, whatever the byte count, so 65 fail.
const NameCase kNameCases[] = {
    {"Allgemein", "Allgemein"},
    {"  Allgemein \n", "Allgemein"},
    {"\tMitte  Raum\u0085", "Mitte  Raum"},   // inner white space stays
    {"\u00a0\u3000x\u2028", "x"},             // Unicode white space at the ends
    {"a\u00a0b", "a\u00a0b"},                 // no-break space inside is no control
    {"", std::nullopt},
    {" \t\r\n\u2003", std::nullopt},           // white space only
    {"a\tb", std::nullopt},                    // tab inside: control character
    {"a\u0085b", std::nullopt},                // NEL inside: C1 control
    {"a\x7f", std::nullopt},                   // DEL
    {"a\u009fb", std::nullopt},
    {std::string("a\0b", 3), std::nullopt},
    {repeat("x", 64), repeat("x", 64)},
    {repeat("ä", 64), repeat("ä", 64)},        // 64 characters in 128 bytes
    {repeat("😀", 64), repeat("😀", 64)},      // four-byte characters count once
    {" " + repeat("x", 64) + " ", repeat("x", 64)},  // the limit applies after trimming
    {repeat("x", 65), std::nullopt},
    {repeat("ä", 65), std::nullopt},
};

TEST(ValidateName, TrimsCountsScalarsAndRefusesControls) {
    for (const auto& c : kNameCases) {
        SCOPED_TRACE(c.input);
        auto result = actions::validate_name(c.input);
        if (c.stored) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, *c.stored);
        } else {
            ASSERT_FALSE(result);
            // Every refusal reports the same invalid_name error.
            EXPECT_EQ(result.error(), CoreError::invalid_name());
        }
    }
}

TEST(Utf8, MalformedBytesCountOnceEachAndNeverOverrun) {
    // The four characters take one, two, three and four bytes, yet count four.
    EXPECT_EQ(utf8::count_scalars("aä€😀"), 4u);
    EXPECT_EQ(utf8::count_scalars("\xc3"), 1u);               // cut short at the end
    // A broken sequence counts one per byte rather than one in total, as the two- and three-byte
    // cases show.
    EXPECT_EQ(utf8::count_scalars("\xe2\x82"), 2u);
    EXPECT_EQ(utf8::count_scalars("\xc0\xaf"), 2u);           // overlong
    EXPECT_EQ(utf8::count_scalars("\xed\xa0\x80"), 3u);       // surrogate
    // Decoding at offset 0 of a value past U+10FFFF gives the replacement scalar instead of the
    // value.
    EXPECT_EQ(utf8::decode("\xf4\x90\x80\x80", 0).scalar, utf8::kReplacement);  // past U+10FFFF
    EXPECT_EQ(utf8::decode("€", 0).scalar, U'\u20ac');
    // Trimming removes only the surrounding spaces and leaves a lone malformed byte as it is.
    EXPECT_EQ(utf8::trim(" \xc3 "), "\xc3");
}

struct ColorCase {
    std::string text;
    std::optional<Color> color;
};

// Only '#' followed by exactly six hex digits in either case is accepted: no short form, alpha
// byte, padding, sign or missing '#'.
const ColorCase kColorCases[] = {
    {"#A1b2C3", Color{0xa1, 0xb2, 0xc3}},
    {"#000000", Color{0, 0, 0}},
    {"#ffffff", Color{255, 255, 255}},
    {"#abc", std::nullopt},
    {" #a1b2c3", std::nullopt},
    {"#a1b2c3 ", std::nullopt},
    {"#a1b2c3ff", std::nullopt},
    {"a1b2c3#", std::nullopt},
    {"#a1b2cg", std::nullopt},
    {"#+1b2c3", std::nullopt},
    {"", std::nullopt},
    {"#ä1b2c", std::nullopt},  // seven bytes, but not seven hex digits
};

TEST(ColorParse, AcceptsExactlyHashAndSixHexDigits) {
    for (const auto& c : kColorCases) {
        SCOPED_TRACE(c.text);
        auto parsed = Color::parse(c.text);
        if (c.color) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, *c.color);
        } else {
            ASSERT_FALSE(parsed);
            // A refused colour returns the original text as its error.
            EXPECT_EQ(parsed.error(), c.text);  // handed back as it came
        }
    }
    EXPECT_EQ(Color::parse("#A1b2C3")->fmt(), "#a1b2c3");
    // fmt writes lowercase hex with two digits per channel, so 10 becomes "0a" and 255 "ff".
    EXPECT_EQ((Color{0, 10, 255}).fmt(), "#000aff");
}

TEST(EmojiKeyText, CustomAndUnicodeForms) {
    EXPECT_EQ(EmojiKey::custom(7).fmt(), "custom:7");
    EXPECT_EQ(EmojiKey::unicode("👍🏽").fmt(), "👍🏽");
    EXPECT_NE(EmojiKey::custom(7), EmojiKey::custom(8));
}

}  // namespace
}  // namespace corvane::core
