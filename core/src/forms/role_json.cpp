/*
 * Builds the colour error text and writes roles, role positions and override lists. Every override
 * array goes through serialize_overrides.
 */
#include "core/src/forms/role_json.hpp"

#include <fmt/format.h>

namespace corvane::core {

std::string color_field_error(std::string_view refused) {
    return fmt::format("ungültige Farbe {}, erwartet #rrggbb", refused);
}

// Uses the optional Color form, so null reads as no colour, and a string that Color::parse refuses
// fails with color_field_error.
bool deserialize_color(json::Reader& r, std::optional<Color>& out) { return json::read(r, out); }

void serialize_overrides(json::Writer& w, const std::vector<Override>& overrides) { json::write(w, overrides); }

void write_role(json::Writer& w, const Role& role) {
    w.key("role");
    json::write(w, role);
}

void write_role_positions(json::Writer& w, const std::vector<RolePosition>& positions) {
    w.key("positions");
    json::write(w, positions);
}

void write_overrides(json::Writer& w, const std::vector<Override>& overrides) {
    w.key("overrides");
    serialize_overrides(w, overrides);
}

}  // namespace corvane::core
