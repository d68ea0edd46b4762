#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/result.hpp"

namespace corvane::core {

// A role colour. Written "#rrggbb" in lower case, read in either case.
struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    // Exactly "#" and six hex digits; no trimming, no short or alpha forms.
    // A refused text comes back unchanged so the reader can quote it.
    static Result<Color, std::string> parse(std::string_view text);
    std::string fmt() const;

    auto operator<=>(const Color&) const = default;
};

}  // namespace corvane::core
