#include "core/src/mentions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

struct MentionCase {
    std::string_view text;
    std::vector<std::uint64_t> users;
    bool everyone;
};

const MentionCase kMentionCases[] = {
    // whole-word @everyone
    {"@everyone", {}, true},
    {"hi @everyone!", {}, true},
    {"ä@everyoneö", {}, true},  // non-ASCII neighbours do not block the match
    {"@everyones", {}, false},
    {"x@everyone", {}, false},
    {"@everyone_x", {}, false},
    {"9@everyone", {}, false},
    {"@Everyone", {}, false},
    {"@everyon", {}, false},
    {"x@everyone @everyone", {}, true},  // a refused match does not end the scan
    {"<@everyone>", {}, true},           // '<' without digits is plain text; '@' is read next
    // code spans
    {"`@everyone`", {}, false},
    {"``a ` @everyone``", {}, false},  // a single backtick does not close a run of two
    {"``@everyone`", {}, true},        // the run of two never closes: ordinary text
    {"`@everyone", {}, true},          // lone backtick, never closed
    {"@everyone`", {}, true},          // opening run at the very end
    {"```x``@everyone```", {}, false},  // the inner run of two is skipped whole
    {"`a` @everyone `b`", {}, true},
    {"@every`x`one", {}, false},        // a mention never spans two segments
    {"`x`@everyone", {}, true},         // a segment start counts as a boundary
    {"<@1`x`>", {}, false},
    {"`<@7>` <@8>", {8}, false},
    // user mentions
    {"<@5> <@5> <@0042>", {5, 42}, false},
    {"<@18446744073709551615>", {18446744073709551615u}, false},
    {"<@18446744073709551616>", {}, false},  // one past u64: ignored, not wrapped
    {"<@99999999999999999999>", {}, false},
    {"<@000000000000000000000007>", {7}, false},  // leading zeros do not count towards overflow
    {"<@>", {}, false},
    {"<@12", {}, false},
    {"<@1a>", {}, false},
    {"<@-1>", {}, false},
    {"<@+1>", {}, false},
    {"< @1>", {}, false},
    {"<<@3>", {3}, false},
    {"<@18446744073709551616><@4>", {4}, false},  // the scan resumes after an overflowing mention
    {"", {}, false},
    {"<", {}, false},
};

TEST(Mentions, ParsesUsersEveryoneAndCodeSpans) {
    for (const auto& c : kMentionCases) {
        SCOPED_TRACE(c.text);
        const ParsedMentions parsed = mentions::parse(c.text);
        EXPECT_EQ(parsed.users, c.users);
        EXPECT_EQ(parsed.everyone, c.everyone);
    }
}

TEST(Mentions, KeepsTheFirstFiftyDistinctIds) {
    std::string text;
    for (int i = 1; i <= 60; ++i) text += "<@" + std::to_string(i) + "> <@1> ";
    const ParsedMentions parsed = mentions::parse(text);
    ASSERT_EQ(parsed.users.size(), mentions::kMaxMentions);
    EXPECT_EQ(parsed.users.front(), 1u);
    EXPECT_EQ(parsed.users.back(), 50u);
}

}  // namespace
}  // namespace corvane::core
