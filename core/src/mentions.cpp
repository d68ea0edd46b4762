/*
 * Finds user mentions and @everyone in a message text outside backtick code spans. parse() first
 * cuts the text into the pieces between code spans, then scans each piece in turn into one shared
 * ParsedMentions, so the no-repeat rule and the kMaxMentions cap hold across the whole text. A
 * mention cannot reach across a code span, because each piece is scanned on its own.
 */
#include "core/src/mentions.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace corvane::core::mentions {
namespace {

constexpr std::string_view kEveryone = "everyone";

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t run_length(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] == '`') ++end;
    return end - at;
}

// Splits the text into the pieces outside code spans. A span opens with a run of n backticks and
// closes with the next run of exactly n; an opening run without partner is ordinary text.
std::vector<std::string_view> segments_outside_code(std::string_view text) {
    std::vector<std::string_view> segments;
    std::size_t segment_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '`') {
            ++pos;
            continue;
        }
        // Example: in "x ``a`b`` y" the run at index 2 has n = 2. The single backtick at index 5
        // is skipped, and the run at index 7 closes the span, so close_end = 9 and the pieces are
        // "x " and " y".
        const std::size_t n = run_length(text, pos);
        std::size_t search = pos + n;
        std::optional<std::size_t> close_end;
        while (search < text.size()) {
            if (text[search] != '`') {
                ++search;
                continue;
            }
            const std::size_t m = run_length(text, search);
            if (m == n) {
                close_end = search + m;
                break;
            }
            search += m;  // a run of another length is skipped whole, never split
        }
        // An unmatched run is stepped over whole, so a "```" with no partner is not tried again as
        // a shorter run starting inside it.
        if (!close_end) {
            pos += n;
            continue;
        }
        segments.push_back(text.substr(segment_start, pos - segment_start));
        segment_start = pos = *close_end;
    }
    // The tail is always pushed, so even empty text yields one empty piece to scan.
    segments.push_back(text.substr(segment_start));
    return segments;
}

// "<@digits>" starting at `at`: the value (if it fits in u64) and the index after '>'.
struct UserMention {
    std::optional<std::uint64_t> id;
    std::size_t end;
};

std::optional<UserMention> read_user_mention(std::string_view seg, std::size_t at) {
    std::size_t pos = at + 2;
    if (pos > seg.size() || seg[at + 1] != '@') return std::nullopt;
    const std::size_t digits_start = pos;
    std::optional<std::uint64_t> value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos < seg.size() && is_digit(seg[pos])) {
        const auto digit = static_cast<std::uint64_t>(seg[pos] - '0');
        // Overflow test: value * 10 + digit fits exactly when value <= (max - digit) / 10. Once
        // reset, value stays empty for the remaining digits, which are still consumed.
        if (value && *value <= (kMax - digit) / 10) {
            value = *value * 10 + digit;
        } else {
            value.reset();  // too large: still a well-formed mention, just ignored
        }
        ++pos;
    }
    // "<@>" with no digits and "<@12" without '>' are not mentions, and the scanner then moves on
    // by one byte.
    if (pos == digits_start || pos >= seg.size() || seg[pos] != '>') return std::nullopt;
    return UserMention{value, pos + 1};
}

void scan_segment(std::string_view seg, ParsedMentions& out) {
    std::size_t pos = 0;
    while (pos < seg.size()) {
        const char c = seg[pos];
        if (c == '@' && seg.substr(pos + 1, kEveryone.size()) == kEveryone) {
            const std::size_t after = pos + 1 + kEveryone.size();
            // Whole word only: "a@everyone" and "@everyones" do not count, "(@everyone)" does.
            // Bytes outside ASCII are not word bytes.
            const bool free_before = pos == 0 || !is_word_byte(seg[pos - 1]);
            const bool free_after = after >= seg.size() || !is_word_byte(seg[after]);
            if (free_before && free_after) {
                out.everyone = true;
                pos = after;
            } else {
                ++pos;
            }
            continue;
        }
        if (c == '<' && pos + 1 < seg.size()) {
            if (auto mention = read_user_mention(seg, pos)) {
                // An id too large for u64, a repeat, or one past kMaxMentions is dropped, yet the
                // whole mention is still consumed.
                if (mention->id && out.users.size() < kMaxMentions &&
                    std::find(out.users.begin(), out.users.end(), *mention->id) == out.users.end()) {
                    out.users.push_back(*mention->id);
                }
                pos = mention->end;
                continue;
            }
        }
        ++pos;
    }
}

}  // namespace

ParsedMentions parse(std::string_view text) {
    ParsedMentions out;
    for (std::string_view seg : segments_outside_code(text)) scan_segment(seg, out);
    return out;
}

}  // namespace corvane::core::mentions
