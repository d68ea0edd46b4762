/*
 * Copies text byte by byte. \n, \r and \t become two-character escapes, and every other byte below
 * 0x20, as well as 0x7f, becomes \x followed by two hex digits. Bytes from 0x80 up, including
 * UTF-8, pass through unchanged.
 */
#include "server/src/base/log_text.hpp"

#include <fmt/format.h>

namespace corvane::server::log {

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\x{:02x}", byte);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace corvane::server::log
