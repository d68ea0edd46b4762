/*
 * Checks that Result holds either a value or an Err error, tests true only on success, and that a
 * default Result<void, E> counts as success.
 */
#include "core/src/result.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

Result<int, std::string> half(int n) {
    if (n % 2 != 0) return Err{std::string{"ungerade"}};
    return n / 2;
}

TEST(Result, CarriesValueOrError) {
    auto ok = half(8);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 4);
    auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "ungerade");

    Result<void, std::string> done;
    EXPECT_TRUE(done);
    Result<void, std::string> failed = Err{std::string{"x"}};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "x");
}

}  // namespace
}  // namespace corvane::core
