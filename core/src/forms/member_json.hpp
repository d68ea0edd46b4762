#pragma once

#include <array>
#include <string_view>

#include "core/src/community_view.hpp"
#include "core/src/forms/flattened.hpp"
#include "core/src/json/json.hpp"
#include "core/src/records.hpp"

namespace corvane::core {

// Entries of an event object that is already open.
void write_profile(json::Writer& w, const Profile& profile);                 // "profile"
void write_assignment(json::Writer& w, const RoleAssignment& assignment);    // "assignment"

// A member: one flat object whose first two keys are its Member part. Read from an object only:
// "profile" and the two voice flags at once, "user" and "assignments" from the held keys.
struct MemberInfoForm {
    void write(json::Writer& w, const MemberInfo& member) const;
    bool read(json::Reader& r, MemberInfo& member) const;
};

struct ScopeTags {
    using type = Scope;
    static constexpr std::string_view name = "Scope";
    static constexpr std::string_view tag = "type";
    static constexpr std::string_view content = "id";
    static constexpr std::array<std::string_view, 3> variants{"server", "channel", "category"};

    static std::size_t variant_of(const Scope& s) { return static_cast<std::size_t>(s.kind); }
    static bool has_content(std::size_t variant) { return variant != 0; }
    static void write_content(json::Writer& w, const Scope& s) { w.number(s.id); }
    static bool read_content(json::Reader& r, std::size_t variant, Scope& out) {
        out.kind = static_cast<Scope::Kind>(variant);
        return r.read_u64(out.id);
    }
    static void set_unit(std::size_t variant, Scope& out) { out = Scope{static_cast<Scope::Kind>(variant), 0}; }
};

}  // namespace corvane::core

namespace corvane::json {

template <>
inline constexpr auto form<core::Scope> = adjacently_tagged<core::ScopeTags>();

template <>
inline constexpr auto form<core::RoleAssignment> = record<core::RoleAssignment>(
    "RoleAssignment", field("role", &core::RoleAssignment::role), field("scope", &core::RoleAssignment::scope));

template <>
inline constexpr auto form<core::Profile> = record<core::Profile>(
    "Profile", field("username", &core::Profile::username), field("display_name", &core::Profile::display_name),
    field("about", &core::Profile::about), field("bot", &core::Profile::bot),
    field("avatar", &core::Profile::avatar).omit_if_absent().or_default());

// Only ever read as the held part of a MemberInfo.
template <>
inline constexpr auto form<core::Member> = record<core::Member>(
    "Member", field("user", &core::Member::user), field("assignments", &core::Member::assignments));

template <>
inline constexpr auto form<core::MemberInfo> = core::MemberInfoForm{};

// The stored voice state: its user is the key of the map that holds it.
template <>
inline constexpr auto form<core::VoiceState> = record<core::VoiceState>(
    "VoiceState", field("channel", &core::VoiceState::channel),
    field("self_muted", &core::VoiceState::self_muted), field("self_deafened", &core::VoiceState::self_deafened),
    field("self_stream", &core::VoiceState::self_stream).or_default(),
    field("self_video", &core::VoiceState::self_video).or_default());

// The view's voice state begins with its user.
template <>
inline constexpr auto form<core::MemberVoiceState> = record<core::MemberVoiceState>(
    "MemberVoiceState", field("user", &core::MemberVoiceState::user),
    field("channel", &core::MemberVoiceState::channel), field("self_muted", &core::MemberVoiceState::self_muted),
    field("self_deafened", &core::MemberVoiceState::self_deafened),
    field("self_stream", &core::MemberVoiceState::self_stream),
    field("self_video", &core::MemberVoiceState::self_video));

}  // namespace corvane::json
