/*
 * Looks up request headers by name without regard to ASCII letter case: `header_name_equals` folds
 * letters, and `Headers::find` and `all` scan the stored lines in received order, returning views
 * into them.
 */
#include "server/src/net/http_types.hpp"

#include <algorithm>

namespace corvane::server::net {

bool header_name_equals(std::string_view a, std::string_view b) {
    // Folds only 'A' to 'Z', so every other byte, non-ASCII included, must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& [key, value] : lines_) {
        // The first match wins, so for repeated header lines only the earliest is returned; `all`
        // gives the rest.
        if (header_name_equals(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : lines_) {
        if (header_name_equals(key, name)) values.push_back(value);
    }
    return values;
}

}  // namespace corvane::server::net
