/*
 * Renders a permission set as readable text.
 */
#include "core/src/permissions.hpp"

#include <fmt/format.h>

namespace corvane::core {

std::string Permissions::to_string() const {
    std::string body;
    for (std::size_t bit = 0; bit < std::size(kPermissionNames); ++bit) {
        if ((bits_ >> bit) & 1u) {
            if (!body.empty()) body += " | ";
            body += kPermissionNames[bit];
        }
    }
    // Bits above kAllBits form one hex item: 0x400001 gives "VIEW_CHANNEL | 0x400000", and an
    // empty set prints 0x0.
    const std::uint64_t unknown = bits_ & ~kAllBits;
    if (unknown != 0 || body.empty()) {
        if (!body.empty()) body += " | ";
        body += fmt::format("{:#x}", unknown);
    }
    return "Permissions(" + body + ")";
}

}  // namespace corvane::core
