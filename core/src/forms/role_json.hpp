#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/color.hpp"
#include "core/src/events.hpp"
#include "core/src/json/json.hpp"
#include "core/src/permissions.hpp"
#include "core/src/records.hpp"

namespace corvane::core {

// The reader error for a role colour that Color::parse refused, quoting the text exactly as the
// JSON string held it; the reader adds the place.
std::string color_field_error(std::string_view refused);

// The "color" value: null, or a string that Color::parse accepts.
bool deserialize_color(json::Reader& r, std::optional<Color>& out);

// One array of overrides; the single writer of override lists (stored community, view, channel
// objects, events).
void serialize_overrides(json::Writer& w, const std::vector<Override>& overrides);

// Entries of an event object that is already open.
void write_role(json::Writer& w, const Role& role);                              // "role"
void write_role_positions(json::Writer& w, const std::vector<RolePosition>& p);  // "positions"
void write_overrides(json::Writer& w, const std::vector<Override>& overrides);   // "overrides"

struct OverrideTargetTags {
    using type = OverrideTarget;
    static constexpr std::string_view name = "OverrideTarget";
    static constexpr std::string_view tag = "type";
    static constexpr std::string_view content = "id";
    static constexpr std::array<std::string_view, 3> variants{"everyone", "role", "member"};

    static std::size_t variant_of(const OverrideTarget& t) { return static_cast<std::size_t>(t.kind); }
    static bool has_content(std::size_t variant) { return variant != 0; }
    static void write_content(json::Writer& w, const OverrideTarget& t) { w.number(t.id); }
    static bool read_content(json::Reader& r, std::size_t variant, OverrideTarget& out) {
        out.kind = static_cast<OverrideTarget::Kind>(variant);
        return r.read_u64(out.id);
    }
    static void set_unit(std::size_t variant, OverrideTarget& out) {
        out = OverrideTarget{static_cast<OverrideTarget::Kind>(variant), 0};
    }
};

}  // namespace corvane::core

namespace corvane::json {

// Stored and requested sets keep only the defined flags: a bit from a newer or a broken writer
// must never grant something this server does not know of.
template <>
struct Codec<core::Permissions> {
    static void write(Writer& w, core::Permissions p) { w.number(p.bits()); }
    static bool read(Reader& r, core::Permissions& p) {
        std::uint64_t bits = 0;
        if (!r.read_u64(bits)) return false;
        p = core::Permissions::from_bits_truncate(bits);
        return true;
    }
};

template <>
struct Codec<core::Color> {
    static void write(Writer& w, const core::Color& c) { w.string(c.fmt()); }
    static bool read(Reader& r, core::Color& c) {
        std::string_view text;
        if (!r.read_str(text)) return false;
        auto parsed = core::Color::parse(text);
        if (!parsed) return r.fail(core::color_field_error(parsed.error()));
        c = parsed.value();
        return true;
    }
};

template <>
inline constexpr auto form<core::OverrideTarget> = adjacently_tagged<core::OverrideTargetTags>();

template <>
inline constexpr auto form<core::Override> = record<core::Override>(
    "Override", field("target", &core::Override::target), field("allow", &core::Override::allow),
    field("deny", &core::Override::deny));

template <>
inline constexpr auto form<core::Role> = record<core::Role>(
    "Role", field("id", &core::Role::id), field("name", &core::Role::name),
    field("color", &core::Role::color), field("position", &core::Role::position),
    field("permissions", &core::Role::permissions), field("group", &core::Role::group));

template <>
inline constexpr auto form<core::RolePosition> = record<core::RolePosition>(
    "RolePosition", field("role", &core::RolePosition::role), field("position", &core::RolePosition::position));

}  // namespace corvane::json
