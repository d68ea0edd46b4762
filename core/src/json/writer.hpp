#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace corvane::json {

// Compact JSON writer appending to one output string. It keeps no stack: one flag says whether
// the next key or element needs a comma, which is all that compact output needs. Writing into
// memory cannot fail.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    std::string& out() noexcept { return out_; }

    void null() { prefix(); out_.append("null", 4); }
    void boolean(bool v) {
        prefix();
        if (v) out_.append("true", 4); else out_.append("false", 5);
    }
    void number(std::uint64_t v) {
        char buf[24];
        char* end = digits(buf, v);
        prefix();
        out_.append(buf, static_cast<std::size_t>(end - buf));
    }
    void string(std::string_view s);
    void base64(std::span<const std::uint8_t> bytes);
    // A value that is already compact JSON text.
    void raw(std::string_view json) { prefix(); out_.append(json); }

    void begin_object() { prefix(); out_.push_back('{'); need_comma_ = false; }
    void end_object() { out_.push_back('}'); need_comma_ = true; }
    void begin_array() { prefix(); out_.push_back('['); need_comma_ = false; }
    void end_array() { out_.push_back(']'); need_comma_ = true; }

    // A member key of the object being written: the comma unless it is the first, the key, a colon.
    void key(std::string_view k);
    // A map key holding an id: its decimal digits in quotes.
    void id_key(std::uint64_t id);
    // A key given as the text ,"name": (comma, key, colon), of which the comma is used when needed.
    void key_text(std::string_view comma_key_colon) {
        if (need_comma_) {
            out_.append(comma_key_colon);
        } else {
            out_.append(comma_key_colon.data() + 1, comma_key_colon.size() - 1);
        }
        need_comma_ = false;
    }
    // key_text() and a number, in one append.
    void key_text_number(std::string_view comma_key_colon, std::uint64_t v) {
        char buf[96];
        const std::size_t skip = need_comma_ ? 0 : 1;
        const std::size_t n = comma_key_colon.size() - skip;
        std::memcpy(buf, comma_key_colon.data() + skip, n);
        char* end = digits(buf + n, v);
        out_.append(buf, static_cast<std::size_t>(end - buf));
        need_comma_ = true;
    }

private:
    static char* digits(char* out, std::uint64_t v) {
        char tmp[20];
        char* p = tmp + 20;
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        const auto n = static_cast<std::size_t>(tmp + 20 - p);
        std::memcpy(out, p, n);
        return out + n;
    }
    void prefix() {
        if (need_comma_) out_.push_back(',');
        need_comma_ = true;
    }
    void after_key() { need_comma_ = false; }
    void quoted(std::string_view s);

    std::string& out_;
    bool need_comma_ = false;
};

// The first member of an internally tagged object: "type" with the variant's snake-case name.
void write_type_tag(Writer& w, std::string_view variant);
// A member whose value is one byte string, as base64 text.
void write_base64_field(Writer& w, std::string_view key, std::span<const std::uint8_t> bytes);

}  // namespace corvane::json
