/*
 * Builds the events for a user joining a community, either directly or through an invitation. The
 * community itself is never changed. use_invite checks the invitation, reuses join_events, and
 * then appends the invitation's role and invite_used. A separate check compares a user name byte
 * for byte against every ban.
 */
#include "core/src/join.hpp"

#include <algorithm>

namespace corvane::core {

bool is_username_banned(const Community& community, std::string_view username) {
    // Linear scan over all ban entries.
    return std::any_of(community.bans.begin(), community.bans.end(),
                       [&](const auto& entry) { return entry.second.username == username; });
}

namespace actions {

std::vector<Event> join_events(const Community& community, UserId user, const Profile& profile) {
    // MemberJoined is always the first event.
    std::vector<Event> events{MemberJoined{user, profile}};
    // A default role that was deleted meanwhile is simply not given.
    if (community.default_role && community.server.roles.contains(*community.default_role)) {
        events.emplace_back(RoleAssigned{user, RoleAssignment{*community.default_role, Scope::server()}});
    }
    return events;
}

Result<std::vector<Event>, InviteRefusal> use_invite(const Community& community, UserId user,
                                                     const Profile& profile, InviteId invite,
                                                     TimeMs now_ms) {
    const auto found = community.invites.find(invite);
    // An unknown invitation gets the same refusal as a used-up one.
    if (found == community.invites.end()) return Err{InviteRefusal::unusable};
    const Invite& inv = found->second;
    // Expiry first: an invitation that is both expired and used up reads as expired.
    if (inv.expires_ms && now_ms >= *inv.expires_ms) return Err{InviteRefusal::expired};
    // With max_uses 3 and uses 3 it is refused, and with no max_uses there is no limit. Only uses
    // is read here.
    if (inv.max_uses && inv.uses >= *inv.max_uses) return Err{InviteRefusal::unusable};

    std::vector<Event> events = join_events(community, user, profile);
    // The role is skipped when it was deleted, or when it equals the default role that join_events
    // already assigned, which would otherwise give a duplicate RoleAssigned.
    if (inv.role && community.server.roles.contains(*inv.role) && inv.role != community.default_role) {
        events.emplace_back(RoleAssigned{user, RoleAssignment{*inv.role, Scope::server()}});
    }
    // InviteUsed always comes last and carries the invitation's creator.
    events.emplace_back(InviteUsed{user, invite, inv.creator});
    return events;
}

}  // namespace actions
}  // namespace corvane::core
