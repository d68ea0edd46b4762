/*
 * Converts a snake_case name to UpperCamelCase for the unit-variant names shown in error texts.
 */
#include "core/src/json/record.hpp"

#include <cctype>

namespace corvane::json::detail {

std::string upper_camel(std::string_view snake) {
    std::string out;
    out.reserve(snake.size());
    bool upper = true;
    for (const char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // Casting to unsigned char keeps toupper defined for bytes above 0x7F.
        out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
    return out;
}

}  // namespace corvane::json::detail
