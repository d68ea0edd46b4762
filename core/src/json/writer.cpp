#include "core/src/json/writer.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "core/src/json/base64.hpp"
#include "core/src/utf8.hpp"

namespace corvane::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when any of the 8 bytes is '"', '\\', below 0x20 or above 0x7f (checked as UTF-8);
// plain ASCII runs are copied a word at a time.
// The lowest flag is exact (borrows only flag bytes above a true match).
inline std::uint64_t care_mask(std::uint64_t w) noexcept {
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    return ((((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) | w) & kHighs;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void Writer::quoted(std::string_view s) {
    out_.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            const std::uint64_t mask = care_mask(w);
            if (mask == 0) {
                p += 8;
                continue;
            }
            if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(mask) >> 3;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            const std::size_t length = core::utf8::sequence_length(u, reinterpret_cast<const unsigned char*>(end));
            if (length > 0) {
                p += length;
                continue;
            }
            // Our output is always UTF-8, which our own reader insists on: a byte that is no
            // part of a well-formed character (a text that came in unchecked) becomes U+FFFD.
            out_.append(run, p);
            out_.append("\xef\xbf\xbd", 3);
            run = ++p;
            continue;
        }
        if (c != '"' && c != '\\' && c >= 0x20) {
            ++p;
            continue;
        }
        out_.append(run, p);
        switch (c) {
            case '"': out_.append("\\\"", 2); break;
            case '\\': out_.append("\\\\", 2); break;
            case '\b': out_.append("\\b", 2); break;
            case '\t': out_.append("\\t", 2); break;
            case '\n': out_.append("\\n", 2); break;
            case '\f': out_.append("\\f", 2); break;
            case '\r': out_.append("\\r", 2); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
                out_.append(esc, 6);
            }
        }
        run = ++p;
    }
    out_.append(run, end);
    out_.push_back('"');
}

void Writer::string(std::string_view s) {
    prefix();
    quoted(s);
}

void Writer::base64(std::span<const std::uint8_t> bytes) {
    prefix();
    out_.push_back('"');
    append_base64(out_, bytes);
    out_.push_back('"');
}

void Writer::key(std::string_view k) {
    prefix();
    quoted(k);
    out_.push_back(':');
    after_key();
}

void Writer::id_key(std::uint64_t id) {
    prefix();
    char buf[24];
    buf[0] = '"';
    const auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, id);
    (void)ec;
    *end = '"';
    out_.append(buf, static_cast<std::size_t>(end + 1 - buf));
    out_.push_back(':');
    after_key();
}

void write_type_tag(Writer& w, std::string_view variant) {
    w.key("type");
    w.string(variant);
}

void write_base64_field(Writer& w, std::string_view key, std::span<const std::uint8_t> bytes) {
    w.key(key);
    w.base64(bytes);
}

}  // namespace corvane::json
