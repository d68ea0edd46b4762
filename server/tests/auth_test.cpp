/*
 * Tests the authentication helpers against fixed expectations: pulling the token out of an
 * Authorization header, drawing fresh tokens together with their SHA-256 digest, and writing
 * Argon2id password hashes. The password test checks the hashes with the Argon2 library's own
 * verifier, so hash_password only has to produce strings the library accepts.
 */
#include <optional>
#include <set>
#include <string>

#include <argon2.h>
#include <gtest/gtest.h>

#include "server/src/base/auth.hpp"

namespace corvane::server {
namespace {

// One table row: a label for SCOPED_TRACE, the request headers in order, and the expected token,
// or nullopt when the header must be rejected.
struct BearerCase {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::optional<std::string_view> token;
};

// Only a case-sensitive "Bearer" plus exactly one blank is stripped, and everything after it,
// blanks and tabs included, is the token. Only the first Authorization header is read, and a DEL
// or non-ASCII byte rejects the whole value.
TEST(BearerToken, TakesOnlyTheExactSchemeAndKeepsTheRest) {
    const std::vector<BearerCase> cases = {
        {"plain", {{"Authorization", "Bearer abc"}}, "abc"},
        {"header name in any case", {{"authorization", "Bearer abc"}}, "abc"},
        {"empty token", {{"Authorization", "Bearer "}}, ""},
        {"second blank belongs to the token", {{"Authorization", "Bearer  abc"}}, " abc"},
        {"trailing blank kept", {{"Authorization", "Bearer abc "}}, "abc "},
        {"tab inside is allowed", {{"Authorization", "Bearer a\tb"}}, "a\tb"},
        {"first header decides", {{"Authorization", "Basic x"}, {"Authorization", "Bearer abc"}}, std::nullopt},
        {"no header", {}, std::nullopt},
        {"empty value", {{"Authorization", ""}}, std::nullopt},
        {"lower-case scheme", {{"Authorization", "bearer abc"}}, std::nullopt},
        {"upper-case scheme", {{"Authorization", "BEARER abc"}}, std::nullopt},
        {"no blank", {{"Authorization", "Bearerabc"}}, std::nullopt},
        {"word alone", {{"Authorization", "Bearer"}}, std::nullopt},
        {"leading blank", {{"Authorization", " Bearer abc"}}, std::nullopt},
        {"DEL byte", {{"Authorization", "Bearer ab\x7f"}}, std::nullopt},
        {"non-ASCII byte", {{"Authorization", "Bearer \xc3\xa4"}}, std::nullopt},
        {"other scheme", {{"Authorization", "Basic abc"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bearer_token(net::Headers{c.headers}), c.token);
    }
}

// 64 hex digits encode 32 bytes, and the digest is taken of that hex text itself. Three draws
// giving three distinct set entries shows the tokens are not repeated.
TEST(NewToken, IsSixtyFourHexDigitsWithTheDigestOfThatText) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        auto fresh = new_token();
        ASSERT_EQ(fresh.token.size(), 64u);
        EXPECT_EQ(fresh.token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(fresh.digest, sha256(fresh.token));
        seen.insert(fresh.token);
    }
    EXPECT_EQ(seen.size(), 3u);
    // The well-known digest of "abc" guards against hashing the wrong bytes.
    const auto abc = sha256("abc");
    EXPECT_EQ(abc[0], 0xba);
    EXPECT_EQ(abc[31], 0xad);
}

TEST(HashPassword, WritesArgon2idPhcStringsThatVerify) {
    constexpr std::string_view kPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    // Multi-byte UTF-8 input checks that the bytes are hashed exactly as given.
    const std::string umlauts = "Grüße 🔑";
    const auto first = hash_password(umlauts);
    const auto second = hash_password(umlauts);
    const auto empty = hash_password("");
    for (const auto* hash : {&first, &second, &empty}) {
        // 97 characters is the 31-character prefix followed by the salt, a '$' and the hash, all
        // in unpadded base64.
        EXPECT_EQ(hash->size(), 97u);
        EXPECT_TRUE(hash->starts_with(kPrefix)) << *hash;
        EXPECT_EQ(hash->find('=', kPrefix.size()), std::string::npos) << "base64 without padding";
    }
    EXPECT_NE(first, second) << "each hash draws a fresh salt";
    EXPECT_EQ(argon2id_verify(first.c_str(), umlauts.data(), umlauts.size()), ARGON2_OK);
    EXPECT_EQ(argon2id_verify(empty.c_str(), "", 0), ARGON2_OK);
    // A near-miss ASCII spelling of the password must fail verification.
    EXPECT_NE(argon2id_verify(first.c_str(), "Grusse", 6), ARGON2_OK);
}

}  // namespace
}  // namespace corvane::server
