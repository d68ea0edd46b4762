/*
 * Reads query strings the way browsers encode form data and fills named unsigned numbers from
 * them. form_pairs splits the query, form_decode decodes each key and value, and read_query
 * matches the decoded keys against the fields. parse_number checks each value's digits and width.
 * Every refusal is a 400 whose message begins with kQueryPrefix.
 */
#include "server/src/api/query.hpp"

#include <string>

namespace corvane::server::api {
namespace {

// The result is -1 for anything other than a hex digit, so callers test it with >= 0.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

ApiError query_error(std::string_view description) {
    std::string message{kQueryPrefix};
    message += ": ";
    message += description;
    return ApiError::invalid_input(std::move(message));
}

// The integer reading of the query reader: an optional '+', then digits only.
core::Result<std::uint64_t, ApiError> parse_number(std::string_view text, std::uint64_t max) {
    if (text.empty()) return core::Err{query_error("cannot parse integer from empty string")};
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        // Both a minus sign and a lone "+" count as invalid digits; "+12" reads as 12.
        if (digits.front() == '-' || digits.size() == 1) return core::Err{query_error("invalid digit found in string")};
        digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return core::Err{query_error("invalid digit found in string")};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value*10+digit fits within max exactly when value <= (max-digit)/10. With max 255: value
        // 25 and digit 6 give 249/10 = 24, so 256 overflows; digit 5 gives 25, so 255 fits. The
        // loop keeps going after an overflow, so "99999999999999999999x" reports the invalid
        // digit.
        if (value > (max - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    if (overflow) return core::Err{query_error("number too large to fit in target type")};
    return value;
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first '=' splits the pair: "a=b=c" gives key "a" and value "b=c", and "=x"
        // gives an empty key.
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(form_decode(pair), std::string{});
        } else {
            pairs.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
        }
    }
    return pairs;
}

core::Result<void, ApiError> read_query(std::string_view query, std::span<QueryNumber> fields) {
    for (const auto& [key, value] : form_pairs(query)) {
        for (auto& field : fields) {
            if (field.name != key) continue;
            // Keys are compared after decoding, so "p%61ge=1&page=2" counts as a duplicate. A
            // field that enters with a value already set is also refused as a duplicate.
            if (field.value) return core::Err{query_error("duplicate field `" + key + "`")};
            auto number = parse_number(value, field.max);
            if (!number) return core::Err{number.error()};
            field.value = number.value();
        }
    }
    return {};
}

}  // namespace corvane::server::api
