/*
 * Checks a display name and returns the trimmed copy. The 1 to kMaxNameChars count is taken after
 * trimming, so "  a  " passes and becomes "a".
 */
#include "core/src/names.hpp"

#include "core/src/utf8.hpp"

namespace corvane::core::actions {

Result<std::string, CoreError> validate_name(std::string_view name) {
    const std::string_view trimmed = utf8::trim(name);
    const std::size_t chars = utf8::count_scalars(trimmed);
    if (chars < 1 || chars > kMaxNameChars) return Err{CoreError::invalid_name()};
    if (!utf8::all_of(trimmed, [](char32_t c) { return !utf8::is_control(c); })) {
        return Err{CoreError::invalid_name()};
    }
    return std::string{trimmed};
}

}  // namespace corvane::core::actions
