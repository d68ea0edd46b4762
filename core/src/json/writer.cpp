#include "core/src/json/writer.hpp"

#include <charconv>
#include <cstring>

#include "core/src/json/base64.hpp"

namespace corvane::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when any of the 8 bytes is '"', '\\' or below 0x20. Bytes >= 0x80 may report a false
// positive (the byte loop then decides), never a false negative.
inline bool word_needs_escape(std::uint64_t w) noexcept {
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void Writer::number(std::uint64_t v) {
    prefix();
    char buf[20];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, static_cast<std::size_t>(end - buf));
}

void Writer::quoted(std::string_view s) {
    out_.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (!word_needs_escape(w)) {
                p += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(*p);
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
