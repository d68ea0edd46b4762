#include "core/src/invite_code.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

struct CodeCase {
    std::string_view typed;
    std::optional<std::string_view> code;
};

const CodeCase kCodeCases[] = {
    {"7KQ2M9XBZ4", "7KQ2M9XBZ4"},
    {"7kq2m-9xbz4", "7KQ2M9XBZ4"},
    {" 7kq2 m9xb z4 ", "7KQ2M9XBZ4"},
    {"ABCDEF0110", "ABCDEF0110"},
    {"abcdefolio", "ABCDEF0110"},  // o, l and i typed for the digits
    {"ABCDEFOLIO", "ABCDEF0110"},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"7KQ2M9XBZ", std::nullopt},    // 9 characters
    {"7KQ2M9XBZ44", std::nullopt},  // 11 characters
    {"7KQ2M9XBZU", std::nullopt},   // U is not in the alphabet
    {"7KQ2M9XBZ\t", std::nullopt},  // only blanks and hyphens are dropped
    {"7KQ2M9XBZ_", std::nullopt},
    {"7KQ2M9XBZé", std::nullopt},   // accented letter
    {"7KQ2M9XBé", std::nullopt},    // two bytes that would make the length 10
};

TEST(InviteCode, NormalizesTypedCodes) {
    for (const auto& c : kCodeCases) {
        SCOPED_TRACE(c.typed);
        const auto code = normalize_invite_code(c.typed);
        EXPECT_EQ(code, c.code ? std::optional<std::string>{*c.code} : std::nullopt);
    }
}

TEST(InviteCode, DigestIsSha256OfTheNormalizedCode) {
    // SHA-256("abc"), a well-known test vector.
    const InviteDigest abc = invite_code_digest("abc");
    EXPECT_EQ(abc[0], 0xba);
    EXPECT_EQ(abc[1], 0x78);
    EXPECT_EQ(abc[31], 0xad);
    EXPECT_EQ(invite_code_digest(*normalize_invite_code("7kq2-m9xbz4")),
              invite_code_digest("7KQ2M9XBZ4"));
}

}  // namespace
}  // namespace corvane::core
