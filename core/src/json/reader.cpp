/*
 * Reads JSON text in place, one token at a time, for callers that pull typed values (integers,
 * floats, booleans, strings, base64, enum variants, arrays and objects) instead of building a
 * tree. A Reader keeps a cursor over the text, a depth budget, a flag for a colon still owed after
 * an object key, and the message and optional place of a failure. Every method returns false on
 * failure and leaves the message for error(), which turns the place into a line and column.
 * Containers follow a fixed order: begin_array, begin_object or begin_record, then next_element or
 * next_key with rising index until more is false, then end_array or end_object, which return the
 * depth and place an unplaced error. Strings without escapes come back as views into the input,
 * while escaped ones are decoded into a scratch buffer. skip_value steps over a value and
 * capture_value sets one aside; a captured value is later read by a Reader built with Held, whose
 * errors carry no place and whose arrays report their full length.
 */
#include "core/src/json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/src/json/base64.hpp"
#include "core/src/utf8.hpp"

namespace corvane::json {
namespace {

// Only the four whitespace bytes JSON allows; a form feed or vertical tab is not skipped.
constexpr bool is_ws(unsigned char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// kOnes times a byte c puts c in all 8 byte lanes of a word; kHighs selects the top bit of each
// lane.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each of the 8 bytes that is '"', '\\', below 0x20 or above 0x7f: only those
// need a closer look. Borrows can flag bytes above a true match, never below one, so the lowest
// flag is exact and plain ASCII runs are skipped a word at a time.
inline std::uint64_t care_mask(std::uint64_t w) noexcept {
    // XOR with a quote in every lane turns exactly the quote bytes into zero, which the next lines
    // flag: 0x22 ^ 0x22 is 0, 0 - 1 borrows to 0xff, and its high bit survives the & ~0.
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t has_quote = (quote - kOnes) & ~quote;
    const std::uint64_t has_slash = (slash - kOnes) & ~slash;
    // A byte below 0x20 wraps when 0x20 is subtracted, setting its high bit, and ~w keeps that bit
    // only for bytes below 0x80; OR-ing w itself then adds every byte of 0x80 or more.
    const std::uint64_t has_control = (w - kOnes * 0x20) & ~w;
    return (has_quote | has_slash | has_control | w) & kHighs;
}

// memcpy reads an unaligned word without breaking aliasing rules; callers ensure 8 readable bytes.
inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Moves p over plain ASCII bytes, a word at a time, to the first byte that needs a look (or to
// within 8 bytes of the end).
inline const char* skip_plain(const char* p, const char* end) noexcept {
    // Stops with fewer than 8 bytes left so load8 never reads past end; the tail is left to the
    // caller's byte-by-byte checks.
    while (end - p >= 8) {
        const std::uint64_t mask = care_mask(load8(p));
        if (mask == 0) {
            p += 8;
            continue;
        }
        // On little-endian the first byte in memory is the lowest lane, so trailing zero bits
        // divided by 8 give its index: a mask of 0x800000 has 23 trailing zeros, so p moves 2
        // bytes. Otherwise p stays at the start of the word and the caller steps through it.
        if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(mask) >> 3;
        break;
    }
    return p;
}

// Encodes a code point as 1 to 4 UTF-8 bytes by its range; 0xe9 becomes 0xc3 (0xc0 | 0xe9 >> 6)
// and 0xa9 (0x80 | 0x29). The callers here pass no surrogate and nothing above 0x10ffff.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// -1 marks a byte that is no hex digit, which hex4 turns into an invalid escape.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a number text that does not fit a double is too large (rather than too small):
// the decimal magnitude is the place of the first non-zero digit plus the exponent.
bool too_large(std::string_view text) {
    // Called only after from_chars reported out of range, so text is a JSON number with at least
    // one digit.
    std::size_t i = text.front() == '-' ? 1 : 0;
    long long magnitude = 0;
    bool seen_nonzero = false, in_fraction = false;
    long long int_digits = 0, leading_fraction_zeros = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        const char c = text[i];
        if (c == '.') {
            in_fraction = true;
            continue;
        }
        if (!in_fraction) {
            // Leading zeros of the integer part do not count; once a non-zero digit is seen, every
            // later integer digit does.
            if (seen_nonzero || c != '0') ++int_digits;
        } else if (!seen_nonzero && int_digits == 0 && c == '0') {
            ++leading_fraction_zeros;
        }
        if (c != '0') seen_nonzero = true;
    }
    // A number of zero digits only has no magnitude to compare.
    if (!seen_nonzero) return false;
    long long exponent = 0;
    if (i < text.size()) {
        ++i;
        bool negative = false;
        if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
        // The exponent is capped at one billion so a very long exponent cannot overflow; any value
        // that large already settles the answer.
        for (; i < text.size(); ++i) exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    // Example: "12.5e400" has two integer digits, magnitude 1, and 1 + 400 > 0, so too large;
    // "0.001e2" has two leading fraction zeros, magnitude -3, and -3 + 2 is not above 0, so too
    // small.
    magnitude = int_digits > 0 ? int_digits - 1 : -(leading_fraction_zeros + 1);
    return magnitude + exponent > 0;
}

// The shortest digits that read back as the same double, laid out as clients know it from
// other JSON tooling: plain decimals with a point for magnitudes from 1e-5 up to 1e16 (1.5,
// 100.0, -0.0, 0.0001), exponent form beyond (1e16, 1.8446744073709552e19, 1e-7).
std::string shortest_float(double f) {
    // Non-finite values fall back to fmt's own text.
    if (!std::isfinite(f)) return fmt::format("{}", f);
    // Zero is caught before to_chars so that its sign is kept and it gets the ".0" form.
    if (f == 0.0) return std::signbit(f) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific to_chars with no precision gives the shortest round-trip digits as d.ddde±XX.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    if (ec != std::errc{}) return fmt::format("{}", f);
    const std::string_view sci{buf, static_cast<std::size_t>(end - buf)};
    const std::size_t e = sci.find('e');
    std::string out;
    std::string digits;
    // The mantissa is split into an optional sign, written to out at once, and its bare digits.
    for (const char c : sci.substr(0, e)) {
        if (c == '-') {
            out.push_back('-');
        } else if (c != '.') {
            digits.push_back(c);
        }
    }
    int exp10 = 0;
    const std::string_view exp_text = sci.substr(e + 1);
    // from_chars does not take a leading '+', so it is stepped over; a '-' is parsed as part of
    // the exponent.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point
    // Example: 100.0 is "1e+02": digits "1", point 3, so "1", two zeros, then ".0".
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", exp10);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string ReadError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

// Joins the parts a, b and c in that order with a single allocation.
std::string Expect::str() const {
    std::string s;
    s.reserve(a.size() + b.size() + c.size());
    s.append(a).append(b).append(c);
    return s;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
// Example: 1 field gives "struct X with 1 element", 3 give "struct X with 3 elements".
std::string struct_with_elements(std::string_view type_name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", type_name, fields, fields == 1 ? "" : "s");
}

// Floating values go through shortest_float, so 1e16 reads as `1e16` and 100 as `100.0`.
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64: return fmt::format("integer `{}`", n.u);
        case Number::Kind::i64: return fmt::format("integer `{}`", n.i);
        case Number::Kind::f64: break;
    }
    return fmt::format("floating point `{}`", shortest_float(n.f));
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // The doubled braces put literal braces around the hex digits.
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// ---------------------------------------------------------------- state

Reader::Reader(std::string_view text, Origin origin)
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()), origin_(origin) {}

// Reads a value set aside by capture_value; held_ makes fail_at drop its place, so errors from
// this shorter text carry no position of their own.
Reader::Reader(std::string_view text, Held held) : Reader(text, held.origin) {
    held_ = true;
    // The value was checked, limit included, when it was taken aside.
    depth_left_ = 1 << 30;
}

ReadError Reader::error() const {
    const char* at = placed_ ? error_at_ : cur_;
    const auto index = static_cast<std::size_t>(at - begin_);
    const std::string_view before{begin_, index};
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return ReadError{message_, lines + 1, index - line_start};
}

// Returning false lets callers write return fail_at(...); in a held reader the place is dropped.
bool Reader::fail_at(const char* where, std::string message) {
    failed_ = true;
    message_ = std::move(message);
    placed_ = !held_;
    error_at_ = where;
    return false;
}

// Records a failure with no place; error() then reports the cursor unless end_object or end_array
// places it first.
bool Reader::fail(std::string message) {
    failed_ = true;
    message_ = std::move(message);
    placed_ = false;
    return false;
}

// ---------------------------------------------------------------- tokens

int Reader::peek_ws() noexcept {
    while (cur_ < end_ && is_ws(static_cast<unsigned char>(*cur_))) ++cur_;
    // The cast keeps bytes above 0x7f positive, so -1 is left to mean the end of input.
    return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1;
}

bool Reader::colon() {
    const int c = peek_ws();
    if (c == ':') {
        ++cur_;
        return true;
    }
    // A negative c is the end of input.
    if (c < 0) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
}

// key() and id_key() leave the colon pending, and it is taken here by whatever read comes next, so
// every value read works the same after a key as in an array. On success c is the value's first
// byte, not yet consumed.
bool Reader::to_value(int& c) {
    if (pending_colon_) {
        pending_colon_ = false;
        if (!colon()) return false;
    }
    c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    return true;
}

// Matches the rest of a literal whose first letter the caller has consumed; on a mismatch the
// cursor is already past the wrong byte.
bool Reader::ident(std::string_view rest) {
    for (const char expected : rest) {
        if (cur_ == end_) return fail_here("EOF while parsing a value");
        if (*cur_++ != expected) return fail_here("expected ident");
    }
    return true;
}

// A negative number arrives with its '-' already consumed, so start steps back one byte to keep
// the sign in the text later handed to from_chars.
bool Reader::parse_number(bool positive, Number& n) {
    const char* start = positive ? cur_ : cur_ - 1;
    if (cur_ == end_) return fail_here(ignoring_ ? "invalid number" : "EOF while parsing a value");
    const char first = *cur_++;
    std::uint64_t significand = 0;
    if (first == '0') {
        // A leading zero may not be followed by more digits, so "01" is rejected.
        if (cur_ < end_ && is_digit(*cur_)) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (cur_ < end_ && is_digit(*cur_)) {
            const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
            // significand * 10 + digit exceeds UINT64_MAX exactly when significand > (UINT64_MAX -
            // digit) / 10: 1844674407370955161 takes a final 5, giving UINT64_MAX, but not a 6.
            // The cursor stays on that digit and the number goes on as floating point.
            if (significand > (UINT64_MAX - digit) / 10) return number_after_digits(positive, start, significand, true, n);
            significand = significand * 10 + digit;
            ++cur_;
        }
    } else {
        return fail_here("invalid number");
    }
    return number_after_digits(positive, start, significand, false, n);
}

// Reads the remaining integer digits, a fraction and an exponent, then sorts the number into u64,
// i64 or f64.
bool Reader::number_after_digits(bool positive, const char* start, std::uint64_t significand, bool overflowed, Number& n) {
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;  // digits beyond 64 bits make it floating point
    bool is_float = overflowed;
    if (cur_ < end_ && *cur_ == '.') {
        is_float = true;
        ++cur_;
        const char* digits = cur_;
        while (cur_ < end_ && is_digit(*cur_)) ++cur_;
        // A point with no digit after it is invalid; at the very end of input this is reported as
        // EOF, except inside a skipped value.
        if (cur_ == digits) return cur_ < end_ || ignoring_ ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
    }
    if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        is_float = true;
        ++cur_;
        if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
        if (cur_ == end_) return fail_here(ignoring_ ? "invalid number" : "EOF while parsing a value");
        // An exponent needs at least one digit after its optional sign.
        if (!is_digit(*cur_++)) return fail_here("invalid number");
        while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    }
    if (!is_float) {
        if (positive) {
            n.kind = Number::Kind::u64;
            n.u = significand;
            return true;
        }
        // -0 and anything below the smallest i64 read as floating point.
        if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            n.kind = Number::Kind::f64;
            n.f = -static_cast<double>(significand);
            return true;
        }
        n.kind = Number::Kind::i64;
        // 2^63 itself is INT64_MIN, which negating an int64 cannot produce, so it is set directly.
        n.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(significand);
        return true;
    }
    if (ignoring_) {
        // A skipped number is only checked for its form; its size matters to nobody.
        n.kind = Number::Kind::f64;
        return true;
    }
    const std::string_view text{start, static_cast<std::size_t>(cur_ - start)};
    double value = 0.0;
    // from_chars reads the sign as well, so the text runs from start.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range covers overflow and underflow alike; too_large tells them apart, and an
    // underflow becomes zero with the number's sign: 1e-400 reads as 0.0, -1e-400 as -0.0.
    if (ec == std::errc::result_out_of_range) {
        if (too_large(text)) return fail_here("number out of range");
        value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc{} || std::isinf(value)) {
        return fail_here("number out of range");
    }
    n.kind = Number::Kind::f64;
    n.f = value;
    return true;
}

bool Reader::step_utf8() noexcept {
    // cur_ is at a byte >= 0x80. Well-formed UTF-8 only: no overlong forms, no surrogates,
    // nothing above U+10FFFF. A byte that starts no such character is stepped over alone, so
    // that a quote or backslash after it is still seen.
    const std::size_t length = core::utf8::sequence_length(reinterpret_cast<const unsigned char*>(cur_),
                                                           reinterpret_cast<const unsigned char*>(end_));
    // A byte that starts no valid sequence is stepped over alone and reported as false.
    if (length == 0) {
        ++cur_;
        return false;
    }
    cur_ += length;
    return true;
}

bool Reader::scan_string(std::string_view& out) {
    // cur_ is just past the opening quote.
    const char* start = cur_;
    bool well_formed = true;
    for (;;) {
        // skip_plain jumps over plain ASCII; the checks below classify the byte it stopped on.
        cur_ = skip_plain(cur_, end_);
        if (cur_ == end_) return fail_here("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*cur_);
        if (c == '"') {
            out = {start, static_cast<std::size_t>(cur_ - start)};
            ++cur_;
            // A bad UTF-8 sequence is reported only now, past the closing quote; the || turns it
            // into a failure.
            return well_formed || fail_here("invalid unicode code point");
        }
        // At the first backslash the text read so far is handed to the slow path, which builds the
        // decoded text.
        if (c == '\\') return scan_string_slow(start, out, well_formed);
        if (c < 0x20) {
            ++cur_;
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            // The text is judged whole once it has ended: a broken escape or the missing end
            // further on is the error to report, and a skipped value's text is not judged.
            if (!step_utf8() && !ignoring_) well_formed = false;
        } else {
            ++cur_;
        }
    }
}

// Decodes into scratch_, starting with the bytes before the first escape; out then views scratch_,
// which the next escaped string overwrites, so a caller that keeps the text must copy it first.
bool Reader::scan_string_slow(const char* start, std::string_view& out, bool well_formed) {
    scratch_.assign(start, cur_);
    for (;;) {
        const char* run = cur_;
        cur_ = skip_plain(cur_, end_);
        // skip_plain can stop without classifying (near the end, or at a word start on
        // big-endian), so bytes are also checked one at a time here.
        while (cur_ < end_) {
            const auto c = static_cast<unsigned char>(*cur_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++cur_;
        }
        scratch_.append(run, cur_);
        if (cur_ == end_) return fail_here("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*cur_);
        if (c == '"') {
            ++cur_;
            out = scratch_;
            return well_formed || fail_here("invalid unicode code point");
        }
        if (c == '\\') {
            ++cur_;
            if (!escape()) return false;
        } else if (c < 0x20) {
            ++cur_;
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        } else {
            const char* seq = cur_;
            if (!step_utf8() && !ignoring_) well_formed = false;
            // Valid or not, the raw bytes of the sequence are kept in the decoded text.
            scratch_.append(seq, cur_);
        }
    }
}

// Handles one escape after its backslash, appending the decoded bytes to scratch_.
bool Reader::escape() {
    if (cur_ == end_) return fail_here("EOF while parsing a string");
    const char c = *cur_++;
    switch (c) {
        case '"': scratch_.push_back('"'); return true;
        case '\\': scratch_.push_back('\\'); return true;
        case '/': scratch_.push_back('/'); return true;
        case 'b': scratch_.push_back('\b'); return true;
        case 'f': scratch_.push_back('\f'); return true;
        case 'n': scratch_.push_back('\n'); return true;
        case 'r': scratch_.push_back('\r'); return true;
        case 't': scratch_.push_back('\t'); return true;
        case 'u': break;
        default: return fail_here("invalid escape");
    }
    // With fewer than four bytes left it moves to the end and reports EOF; otherwise it consumes
    // all four even when one is bad, and only then reports an invalid escape.
    auto hex4 = [this](std::uint32_t& v) {
        if (end_ - cur_ < 4) {
            cur_ = end_;
            return fail_here("EOF while parsing a string");
        }
        v = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(cur_[i]);
            ok = ok && h >= 0;
            v = v << 4 | static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        cur_ += 4;
        return ok ? true : fail_here("invalid escape");
    };
    std::uint32_t first = 0;
    if (!hex4(first)) return false;
    // A skipped value's escapes need only be well-formed; whether they pair up as UTF-16 is
    // a question only for a text that is kept.
    if (ignoring_) return true;
    // A trailing surrogate with no leading one before it is rejected.
    if (first >= 0xdc00 && first <= 0xdfff) return fail_here("lone leading surrogate in hex escape");
    if (first < 0xd800 || first > 0xdbff) {
        append_utf8(scratch_, first);
        return true;
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (const char expected : {'\\', 'u'}) {
        if (cur_ == end_) return fail_here("EOF while parsing a string");
        if (*cur_++ != expected) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t second = 0;
    if (!hex4(second)) return false;
    // The second escape must be a trailing surrogate.
    if (second < 0xdc00 || second > 0xdfff) return fail_here("lone leading surrogate in hex escape");
    append_utf8(scratch_, 0x10000 + ((first - 0xd800) << 10 | (second - 0xdc00)));
    return true;
}

// ---------------------------------------------------------------- scalars

bool Reader::fail_unexpected(int c, const Expect& expected) {
    // Scalars are read in full so the error sits after them, and a malformed scalar reports its
    // own error instead. Example: 5 where read_bool wants a value gives "invalid type: integer
    // `5`, expected a boolean".
    std::string found;
    switch (c) {
        case 'n':
            ++cur_;
            if (!ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++cur_;
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++cur_;
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            ++cur_;
            std::string_view s;
            if (!scan_string(s)) return false;
            found = describe_string(s);
            break;
        }
        // Containers are named without being read, so the cursor stays on the bracket.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (c != '-' && !is_digit(c)) return fail_peek("expected value");
            const bool positive = c != '-';
            if (!positive) ++cur_;
            Number n;
            if (!parse_number(positive, n)) return false;
            found = describe_number(n);
        }
    }
    return fail_here(invalid_type(found, expected.str()));
}

bool Reader::fail_invalid_type(const Expect& expected) {
    int c;
    if (!to_value(c)) return false;
    return fail_unexpected(c, expected);
}

bool Reader::fail_invalid_any(const Expect& expected) {
    int c;
    if (!to_value(c)) return false;
    // The container is entered and left at once so end_array or end_object places the unplaced
    // type error, after the closing bracket of an empty one and otherwise just inside the opening
    // one, and gives back the depth.
    if (c == '[') {
        if (!enter()) return false;
        fail(invalid_type("sequence", expected.str()));
        return end_array(false);
    }
    if (c == '{') {
        if (!enter()) return false;
        fail(invalid_type("map", expected.str()));
        return end_object(false);
    }
    return fail_unexpected(c, expected);
}

// A minus sign is consumed so parse_number sees the whole number, and a negative or fractional one
// fails naming its value. Example: "-0" parses as f64 -0.0, giving "invalid type: floating point
// `-0.0`"; 70000 read as u16 gives "invalid value: integer `70000`".
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    int c;
    if (!to_value(c)) return false;
    const bool positive = c != '-';
    if (!positive) {
        ++cur_;
    } else if (!is_digit(c)) {
        return fail_unexpected(c, Expect{expected});
    }
    Number n;
    if (!parse_number(positive, n)) return false;
    switch (n.kind) {
        case Number::Kind::u64:
            if (n.u > max) return fail_here(invalid_value(describe_number(n), expected));
            out = n.u;
            return true;
        case Number::Kind::i64: return fail_here(invalid_value(describe_number(n), expected));
        case Number::Kind::f64: return fail_here(invalid_type(describe_number(n), expected));
    }
    return false;
}

bool Reader::read_u64(std::uint64_t& out, std::string_view expected) { return read_unsigned(out, UINT64_MAX, expected); }

bool Reader::read_u32(std::uint32_t& out, std::string_view expected) {
    std::uint64_t v = 0;
    if (!read_unsigned(v, UINT32_MAX, expected)) return false;
    // read_unsigned has already bounded v by UINT32_MAX, so the cast keeps its value.
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool Reader::read_u16(std::uint16_t& out, std::string_view expected) {
    std::uint64_t v = 0;
    if (!read_unsigned(v, UINT16_MAX, expected)) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

bool Reader::read_bool(bool& out) {
    int c;
    if (!to_value(c)) return false;
    if (c == 't') {
        ++cur_;
        out = true;
        return ident("rue");
    }
    if (c == 'f') {
        ++cur_;
        out = false;
        return ident("alse");
    }
    return fail_unexpected(c, Expect{"a boolean"});
}

// out may view the input or scratch_, as scan_string_slow describes.
bool Reader::read_str(std::string_view& out, std::string_view expected) {
    int c;
    if (!to_value(c)) return false;
    if (c != '"') return fail_unexpected(c, Expect{expected});
    ++cur_;
    return scan_string(out);
}

bool Reader::read_string(std::string& out) {
    std::string_view s;
    if (!read_str(s)) return false;
    out.assign(s);
    return true;
}

// Consumes a null if present; any other value is left untouched for the caller.
bool Reader::try_null(bool& is_null) {
    int c;
    if (!to_value(c)) return false;
    is_null = c == 'n';
    if (!is_null) return true;
    ++cur_;
    return ident("ull");
}

bool Reader::read_null(const Expect& expected) {
    int c;
    if (!to_value(c)) return false;
    if (c != 'n') return fail_unexpected(c, expected);
    ++cur_;
    return ident("ull");
}

bool Reader::read_base64(std::vector<std::uint8_t>& out) {
    std::string_view s;
    if (!read_str(s)) return false;
    std::string error;
    // The string is already consumed; decoding errors get no place of their own.
    if (!decode_base64(s, out, error)) return fail(std::move(error));
    return true;
}

bool Reader::read_base64(std::string& out) {
    std::vector<std::uint8_t> bytes;
    if (!read_base64(bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// ---------------------------------------------------------------- enums

bool Reader::fail_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    // Example: one name gives "`a`", two give "`a` or `b`", more give "one of `a`, `b`, `c`".
    std::string expected;
    if (names.size() == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return fail_here(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// A linear search; with duplicate names the first index wins.
bool Reader::match_variant(std::string_view name, std::span<const std::string_view> names, std::size_t& index) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            index = i;
            return true;
        }
    }
    return fail_unknown_variant(name, names);
}

// Takes a variant as a bare string or as a one-key object whose value is null, such as "a" or
// {"a":null}.
bool Reader::read_variant(std::span<const std::string_view> names, std::size_t& index) {
    int c;
    if (!to_value(c)) return false;
    // A held reader takes its own path, checking the shape of the map as a whole.
    if (held_) return read_variant_held(c, names, index);
    std::string_view name;
    if (c == '"') {
        ++cur_;
        return scan_string(name) && match_variant(name, names, index);
    }
    if (c != '{') return fail_peek("expected value");
    // {"name":null}: the single key names the variant.
    if (!enter()) return false;
    const int k = peek_ws();
    if (k < 0) return fail_peek("EOF while parsing a value");
    if (k != '"') return fail_unexpected(k, Expect{"variant identifier"});
    ++cur_;
    if (!scan_string(name) || !match_variant(name, names, index)) return false;
    // Only null is accepted as the value, named unit in errors.
    if (!colon() || !read_null(Expect{"unit"})) return false;
    // The object is closed here rather than by end_object, so the depth taken by enter is given
    // back by hand.
    ++depth_left_;
    const int close = peek_ws();
    if (close == '}') {
        ++cur_;
        return true;
    }
    if (close < 0) return fail_here("EOF while parsing an object");
    return fail_here("expected value");
}

// A held map must hold exactly one key: {} fails, and a second key fails as soon as next_entry
// finds it, both as invalid values with no place. The '{' is consumed directly, not through enter.
bool Reader::read_variant_held(int c, std::span<const std::string_view> names, std::size_t& index) {
    if (c == '"') {
        std::string_view name;
        ++cur_;
        return scan_string(name) && match_variant(name, names, index);
    }
    if (c != '{') return fail_unexpected(c, Expect{"string or map"});
    ++cur_;
    bool more = false;
    std::string_view key;
    if (!next_key(0, key, more)) return false;
    if (!more) return fail(invalid_value("map", "map with a single key"));
    // The key may view scratch_, which capture_value can overwrite while checking an escaped
    // string, so the name is copied first.
    std::string name{key};
    std::string_view value;
    if (!capture_value(value) || !next_entry(1, more)) return false;
    if (more) return fail(invalid_value("map", "map with a single key"));
    if (!match_variant(name, names, index)) return false;
    // The value is read by a nested held reader over the captured text; only its message is
    // carried over.
    Reader inner{value, Held{origin_}};
    if (!inner.read_null(Expect{"unit"})) return fail(inner.message());
    ++cur_;  // the closing brace, already seen by next_entry
    return true;
}

// ---------------------------------------------------------------- containers

bool Reader::enter() {
    // Each enter must be matched by end_object or end_array, or in read_variant a manual
    // increment, to give the level back; at zero the container is refused before its bracket is
    // consumed.
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    ++cur_;
    return true;
}

// as_array tells the caller whether the record is written as an array or as an object.
bool Reader::begin_record(const Expect& e, bool& as_array) {
    int c;
    if (!to_value(c)) return false;
    if (c != '[' && c != '{') return fail_unexpected(c, e);
    as_array = c == '[';
    return enter();
}

bool Reader::begin_object(const Expect& e) {
    int c;
    if (!to_value(c)) return false;
    if (c != '{') return fail_unexpected(c, e);
    return enter();
}

bool Reader::begin_array(const Expect& e) {
    int c;
    if (!to_value(c)) return false;
    if (c != '[') return fail_unexpected(c, e);
    return enter();
}

// Called with index 0, 1, 2, ...: a comma is required before every element but the first, and more
// is true when a value follows, left unconsumed; ']' is left for end_array. Example: "[1,]" at
// index 1 takes the comma, finds ']' and fails with a trailing comma.
bool Reader::next_element(std::size_t index, bool& more) {
    more = false;
    int c = peek_ws();
    if (c == ']') return true;
    if (index > 0) {
        if (c == ',') {
            ++cur_;
            c = peek_ws();
        } else if (c < 0) {
            return fail_peek("EOF while parsing a list");
        } else {
            return fail_peek("expected `,` or `]`");
        }
    } else if (c < 0) {
        return fail_peek("EOF while parsing a list");
    }
    // Inside a skipped value a comma simply promises another value.
    if (c == ']') return fail_peek(ignoring_ ? "expected value" : "trailing comma");
    if (c < 0) return fail_peek("EOF while parsing a value");
    more = true;
    return true;
}

// The same order for objects; more is true only with the cursor on a key's opening quote, which
// key() or id_key() then consumes.
bool Reader::next_entry(std::size_t index, bool& more) {
    more = false;
    int c = peek_ws();
    if (c == '}') return true;
    if (index > 0) {
        if (c == ',') {
            ++cur_;
            c = peek_ws();
        } else if (c < 0) {
            return fail_peek("EOF while parsing an object");
        } else {
            return fail_peek("expected `,` or `}`");
        }
    } else if (c < 0) {
        return fail_peek("EOF while parsing an object");
    }
    if (c == '"') {
        more = true;
        return true;
    }
    // Inside a skipped value a comma simply promises another key.
    if (c == '}') return fail_peek(ignoring_ ? "key must be a string" : "trailing comma");
    if (c < 0) return fail_peek(ignoring_ ? "EOF while parsing an object" : "EOF while parsing a value");
    return fail_peek("key must be a string");
}

bool Reader::key(std::string_view& out) {
    ++cur_;  // the opening quote, seen by next_entry
    if (!scan_string(out)) return false;
    pending_colon_ = true;
    return true;
}

// out is set only when more is true.
bool Reader::next_key(std::size_t index, std::string_view& out, bool& more) {
    if (!next_entry(index, more)) return false;
    return !more || key(out);
}

// Reads a key holding an unsigned integer such as "42": digits must start right after the opening
// quote, and the closing quote must follow the last digit. A negative key reaches read_u64 and
// fails as an invalid value.
bool Reader::id_key(std::uint64_t& out) {
    ++cur_;  // the opening quote
    if (cur_ == end_ || !(is_digit(*cur_) || *cur_ == '-')) return fail_here("invalid value: expected key to be a number in quotes");
    if (!read_u64(out)) return false;
    if (cur_ < end_ && *cur_ == '"') {
        ++cur_;
        pending_colon_ = true;
        return true;
    }
    return fail_peek("expected `\"`");
}

// Gives back the depth taken by enter whether or not the object was read successfully.
bool Reader::end_object(bool ok) {
    ++depth_left_;
    int c = peek_ws();
    if (!ok) {
        // An error without a place of its own is placed where the object ends.
        if (failed_ && !placed_ && !held_) {
            if (c == '}') ++cur_;
            placed_ = true;
            error_at_ = cur_;
        }
        return false;
    }
    // On success only '}' may follow; the message for anything else depends on the byte found.
    if (c == '}') {
        ++cur_;
        return true;
    }
    if (c == ',') return fail_peek("trailing comma");
    if (c < 0) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
}

// consumed is how many elements the caller read, used only for a held array's length message.
bool Reader::end_array(bool ok, std::size_t consumed) {
    ++depth_left_;
    int c = peek_ws();
    if (!ok) {
        if (failed_ && !placed_ && !held_) {
            if (c == ']') {
                ++cur_;
            } else if (c == ',') {
                ++cur_;
                peek_ws();
            }
            placed_ = true;
            error_at_ = cur_;
        }
        return false;
    }
    if (c == ']') {
        ++cur_;
        return true;
    }
    if (c == ',') {
        if (held_) {
            // A held array is judged whole: count what is left to report the full length.
            std::size_t total = consumed;
            bool more = true;
            for (std::size_t i = consumed; more; ++i) {
                if (!next_element(i, more)) return false;
                if (more) {
                    ++total;
                    if (!skip_value()) return false;
                }
            }
            // Example: held [1,2,3] read as two elements: consumed 2, the loop skips the third,
            // total 3, giving "invalid length 3, expected 2 elements in sequence".
            return fail(invalid_length(total, consumed == 1 ? std::string("1 element in sequence")
                                                             : fmt::format("{} elements in sequence", consumed)));
        }
        // Outside a held reader an unexpected comma is judged by what follows it.
        ++cur_;
        if (peek_ws() == ']') return fail_peek("trailing comma");
        return fail_peek("trailing characters");
    }
    if (c < 0) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
}

bool Reader::finish() {
    // After the top-level value only whitespace may remain.
    if (peek_ws() >= 0) return fail_peek("trailing characters");
    return true;
}

bool Reader::skip_value() {
    // A skipped value is checked for its form alone, as far as that is needed to find its end:
    // the sizes of its numbers and the characters of its texts are not looked at.
    const bool outer = !ignoring_;
    ignoring_ = true;
    const bool ok = skip();
    // Only the outermost call clears ignoring_, so a nested skip_value keeps it set for the rest
    // of the outer value.
    if (outer) ignoring_ = false;
    return ok;
}

// Depth is bounded by enter; each container loop stops at the first error and still calls
// end_array or end_object, so the depth comes back and any unplaced error gets a place.
bool Reader::skip() {
    int c;
    if (!to_value(c)) return false;
    switch (c) {
        case 'n': ++cur_; return ident("ull");
        case 't': ++cur_; return ident("rue");
        case 'f': ++cur_; return ident("alse");
        case '"': {
            ++cur_;
            std::string_view s;
            return scan_string(s);
        }
        case '[': {
            if (!enter()) return false;
            bool ok = true, more = true;
            for (std::size_t i = 0; ok; ++i) {
                ok = next_element(i, more);
                if (!ok || !more) break;
                ok = skip();
            }
            return end_array(ok);
        }
        case '{': {
            if (!enter()) return false;
            bool ok = true, more = true;
            std::string_view key_text;
            for (std::size_t i = 0; ok; ++i) {
                // Keys are scanned and dropped; next_key leaves a colon pending, which the nested
                // skip takes through to_value.
                ok = next_key(i, key_text, more);
                if (!ok || !more) break;
                ok = skip();
            }
            return end_object(ok);
        }
        default: {
            if (c != '-' && !is_digit(c)) return fail_peek("expected value");
            const bool positive = c != '-';
            if (!positive) ++cur_;
            Number n;
            return parse_number(positive, n);
        }
    }
}

// to_value runs first so a pending colon and leading whitespace stay out of raw; raw views the
// input text, which must outlive it.
bool Reader::capture_value(std::string_view& raw) {
    int c;
    if (!to_value(c)) return false;
    const char* start = cur_;
    // A value taken aside is read later, so it is checked now as fully as a value read at once.
    if (!skip()) return false;
    raw = {start, static_cast<std::size_t>(cur_ - start)};
    return true;
}

}  // namespace corvane::json
