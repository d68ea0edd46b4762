#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::core {

// What a message text mentions. The ids are unchecked: the sending operation keeps only members
// and decides whether `everyone` may stand.
struct ParsedMentions {
    std::vector<std::uint64_t> users;  // order of first appearance, no repeats, at most kMaxMentions
    bool everyone = false;

    bool operator==(const ParsedMentions&) const = default;
};

namespace mentions {

inline constexpr std::size_t kMaxMentions = 50;

// Scans for "<@id>" and a whole-word "@everyone", ignoring everything inside backtick code spans.
// Never fails: text that looks almost like a mention is plain text.
ParsedMentions parse(std::string_view text);

}  // namespace mentions
}  // namespace corvane::core
