/*
 * Tests base64 support in the JSON layer. decode_base64 must accept only canonical, padded text in
 * the standard alphabet and reject everything else with an exact message. encode_base64 must
 * round-trip every length. A base64 form read through a Reader must give the decoder's message a
 * line and column. decode_base64 signals failure by returning false and filling the error string,
 * so the bytes are checked only on success.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/json.hpp"

namespace corvane::json {
namespace {

// An empty error means the text must decode to bytes; otherwise bytes is ignored and the message
// must match exactly.
struct DecodeCase {
    std::string_view text;
    std::vector<std::uint8_t> bytes;  // when error is empty
    std::string_view error;
};

// One leftover symbol (length 1 or 5) is refused by length, while two or three unpadded symbols
// give "Invalid padding". Symbols are reported by byte value and zero-based offset. "Invalid last
// symbol" means the symbol before "=" carries low bits past the decoded bytes, e.g. R in QR==.
const DecodeCase kDecodeCases[] = {
    {"", {}, ""},
    {"QQ==", {0x41}, ""},
    {"QUI=", {0x41, 0x42}, ""},
    {"QUJD", {0x41, 0x42, 0x43}, ""},
    {"QUJDRA==", {0x41, 0x42, 0x43, 0x44}, ""},
    {"+/+/", {0xfb, 0xff, 0xbf}, ""},
    {"QQ", {}, "Invalid padding"},
    {"QQ=", {}, "Invalid padding"},
    {"QUI", {}, "Invalid padding"},
    {"QUI==", {}, "Invalid symbol 61, offset 3."},    // the surplus "=" lands in a full group
    {"QR==", {}, "Invalid last symbol 82, offset 1."},
    {"QUJ=", {}, "Invalid last symbol 74, offset 2."},
    {"QQ=A", {}, "Invalid symbol 61, offset 2."},
    {"Q===", {}, "Invalid symbol 61, offset 1."},
    {"====", {}, "Invalid symbol 61, offset 0."},
    {"Q", {}, "Invalid input length: 1"},
    {"QUJDR", {}, "Invalid input length: 5"},
    {"QU JD", {}, "Invalid symbol 32, offset 2."},
    {"QUJD\nQQ==", {}, "Invalid symbol 10, offset 4."},
    {"QQ-_", {}, "Invalid symbol 45, offset 2."},    // the URL-safe alphabet is not ours
    {"QUJD=QQ=", {}, "Invalid symbol 61, offset 4."},
};

TEST(JsonBase64, DecodesOnlyCanonicalText) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.text);
        std::vector<std::uint8_t> out;
        std::string error;
        const bool ok = decode_base64(c.text, out, error);
        EXPECT_EQ(ok, c.error.empty());
        if (ok) {
            EXPECT_EQ(out, c.bytes);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// Lengths 0 to 69 cover every remainder mod 3 many times. The encoded size is 4 per started group
// of 3, e.g. 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Each added byte is n * 37 + 200 cut to 8
// bits.
TEST(JsonBase64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 70; ++n) {
        const std::string text = encode_base64(bytes);
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        std::vector<std::uint8_t> back;
        std::string error;
        ASSERT_TRUE(decode_base64(text, back, error)) << text << ": " << error;
        EXPECT_EQ(back, bytes);
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 200));
    }
}

TEST(JsonBase64, ReaderPlacesDecoderErrorsWhereTheContainerCloses) {
    // The decoder's text is a check of the value's content, so like any such check it is placed
    // when the enclosing array is closed: after "]" when that follows at once.
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // With another element after the bad one, the place is where the reader stood past the comma
    // and blank (column 9). A lone string fails right after its closing quote. A wrong type fails
    // just after the 5, before any decoding.
    const Case cases[] = {
        {R"(["QR=="])", "Invalid last symbol 82, offset 1. at line 1 column 8"},
        {R"(["QR==", "QQ=="])", "Invalid last symbol 82, offset 1. at line 1 column 9"},
        {R"("Q")", "Invalid input length: 1 at line 1 column 3"},
        {R"([5])", "invalid type: integer `5`, expected a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Reader r{c.json};
        std::vector<std::uint8_t> one;
        bool ok = false;
        // The first byte picks the form: a list of base64 strings or a single one.
        if (c.json.front() == '[') {
            std::vector<std::vector<std::uint8_t>> list;
            ok = list_of(base64).read(r, list);
        } else {
            ok = base64.read(r, one);
        }
        ASSERT_FALSE(ok);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

}  // namespace
}  // namespace corvane::json
