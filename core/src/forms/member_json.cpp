#include "core/src/forms/member_json.hpp"

namespace corvane::core {

namespace {

// Writes the Member part's keys ("user", "assignments") first, then the member's own keys. The
// voice flags are written only when true, which matches the reader treating an absent flag as
// false.
constexpr auto kMemberInfoWriter = json::record<MemberInfo>(
    "MemberInfo", json::field("user", &MemberInfo::user), json::field("assignments", &MemberInfo::assignments),
    json::field("profile", &MemberInfo::profile), json::field("server_muted", &MemberInfo::server_muted).omit_if_false(),
    json::field("server_deafened", &MemberInfo::server_deafened).omit_if_false());

// The index of each key here is the switch case in read: 0 is profile, 1 is server_muted, 2 is
// server_deafened.
constexpr std::array<std::string_view, 3> kMemberOwnKeys{"profile", "server_muted", "server_deafened"};

}  // namespace

void MemberInfoForm::write(json::Writer& w, const MemberInfo& member) const { kMemberInfoWriter.write(w, member); }

bool MemberInfoForm::read(json::Reader& r, MemberInfo& member) const {
    return forms_detail::read_flattened(
        r, "MemberInfo", kMemberOwnKeys,
        [&](json::Reader& in, std::size_t index) {
            switch (index) {
                case 0: return json::read(in, member.profile);
                case 1: return json::read(in, member.server_muted);
                // Only index 2 reaches default, because read_flattened passes indices below the
                // three own keys.
                default: return json::read(in, member.server_deafened);
            }
        },
        [](json::Reader& in, const std::array<bool, 3>& seen) {
            if (!seen[0]) return in.fail(json::missing_field("profile"));
            return true;  // an absent voice flag is false
        },
        [&](json::Reader& held) { return json::read(held, static_cast<Member&>(member)); });
}

void write_profile(json::Writer& w, const Profile& profile) {
    w.key("profile");
    json::write(w, profile);
}

void write_assignment(json::Writer& w, const RoleAssignment& assignment) {
    w.key("assignment");
    json::write(w, assignment);
}

}  // namespace corvane::core
