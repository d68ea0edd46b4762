// The permission engine: server level, per channel, per conversation, per
// category. Pure reads, recomputed on every call; nothing is cached, so a
// change applied a moment ago is always seen.
#include <algorithm>
#include <limits>

#include "core/src/community.hpp"
#include "core/src/records.hpp"

namespace corvane::core {
namespace {

// A held role: an assignment whose role still exists. Assignments of deleted
// roles count for nothing.
const Role* held_role(const Server& server, const RoleAssignment& assignment) {
    auto it = server.roles.find(assignment.role);
    return it == server.roles.end() ? nullptr : &it->second;
}

bool applies_to(const Scope& scope, const Channel& channel) {
    switch (scope.kind) {
        case Scope::Kind::server: return true;
        case Scope::Kind::channel: return scope.id == channel.id;
        case Scope::Kind::category: return channel.category && scope.id == *channel.category;
    }
    return false;
}

bool holds_server_role(const Server& server, const Member& member, RoleId role) {
    return std::any_of(member.assignments.begin(), member.assignments.end(), [&](const RoleAssignment& a) {
        return a.role == role && a.scope.kind == Scope::Kind::server && held_role(server, a) != nullptr;
    });
}

// Within one layer all denies go first, then all allows: an allow wins over a
// deny of the same layer.
Permissions apply_layer(Permissions p, const std::vector<Override>& overrides, const Server& server,
                        const Member& member) {
    Permissions allow, deny;
    for (const Override& o : overrides) {
        const bool matches =
            o.target.kind == OverrideTarget::Kind::everyone ||
            (o.target.kind == OverrideTarget::Kind::role && holds_server_role(server, member, o.target.id));
        if (matches) {
            allow |= o.allow;
            deny |= o.deny;
        }
    }
    return (p - deny) | allow;
}

Permissions apply_member_entries(Permissions p, const std::vector<Override>& overrides, UserId user) {
    Permissions allow, deny;
    for (const Override& o : overrides) {
        if (o.target.kind == OverrideTarget::Kind::member && o.target.id == user) {
            allow |= o.allow;
            deny |= o.deny;
        }
    }
    return (p - deny) | allow;
}

}  // namespace

Permissions Server::channel_permissions(const Member& member, const Channel& channel) const {
    // Administrator through any role that applies here, scoped ones included.
    for (const RoleAssignment& a : member.assignments) {
        const Role* role = held_role(*this, a);
        if (role && applies_to(a.scope, channel) && role->permissions.contains(Permissions::ADMINISTRATOR)) {
            return Permissions::all();
        }
    }
    if (member.user == owner) return Permissions::all();

    Permissions p;
    for (const RoleAssignment& a : member.assignments) {
        const Role* role = held_role(*this, a);
        if (role && a.scope.kind == Scope::Kind::server) p |= role->permissions;
    }

    const std::vector<Override>* category_list = nullptr;
    if (channel.category) {
        if (auto it = category_overrides.find(*channel.category); it != category_overrides.end()) {
            category_list = &it->second;
        }
    }
    if (category_list) p = apply_layer(p, *category_list, *this, member);
    p = apply_layer(p, channel.overrides, *this, member);

    // Scoped roles come after both override layers, so an everyone or
    // role deny cannot take away what they grant; member entries still can.
    for (const RoleAssignment& a : member.assignments) {
        const Role* role = held_role(*this, a);
        if (role && a.scope.kind != Scope::Kind::server && applies_to(a.scope, channel)) {
            p |= role->permissions;
        }
    }

    if (category_list) p = apply_member_entries(p, *category_list, member.user);
    return apply_member_entries(p, channel.overrides, member.user);
}

Permissions Server::category_permissions(const Member& member, CategoryId category) const {
    Channel substitute;
    substitute.id = std::numeric_limits<ChannelId>::max();
    substitute.category = category;
    return channel_permissions(member, substitute);
}

Permissions Server::base_permissions(const Member& member) const {
    Permissions p;
    for (const RoleAssignment& a : member.assignments) {
        const Role* role = held_role(*this, a);
        if (role && a.scope.kind == Scope::Kind::server) p |= role->permissions;
    }
    if (p.contains(Permissions::ADMINISTRATOR) || member.user == owner) return Permissions::all();
    return p;
}

Permissions Community::base_permissions(UserId user) const {
    auto it = members.find(user);
    if (it == members.end()) return Permissions::none();
    return server.base_permissions(it->second);
}

Permissions Community::channel_permissions(UserId user, Id channel_or_conversation) const {
    const auto member = members.find(user);
    // Conversations first: roles, overrides, owner and administrator play no
    // part there, only taking part does.
    if (auto it = conversations.find(channel_or_conversation); it != conversations.end()) {
        const auto& list = it->second.members;
        const bool participant = std::find(list.begin(), list.end(), user) != list.end();
        if (participant && member != members.end()) {
            return Permissions::VIEW_CHANNEL | Permissions::READ_HISTORY | Permissions::SEND_MESSAGES;
        }
        return Permissions::none();
    }
    if (member == members.end()) return Permissions::none();
    auto channel = channels.find(channel_or_conversation);
    if (channel == channels.end()) return Permissions::none();
    return server.channel_permissions(member->second, channel->second);
}

Result<void, CoreError> Community::require_channel_permission(UserId user, Id channel_or_conversation,
                                                              Permissions required) const {
    if (!members.contains(user)) return Err{CoreError::not_member()};
    bool known = channels.contains(channel_or_conversation);
    if (auto it = conversations.find(channel_or_conversation); it != conversations.end()) {
        // A conversation the user is not part of looks exactly like nothing.
        const auto& list = it->second.members;
        known = std::find(list.begin(), list.end(), user) != list.end();
    }
    if (!known) return Err{CoreError::unknown_channel(channel_or_conversation)};
    const Permissions missing = required - channel_permissions(user, channel_or_conversation);
    if (!missing.empty()) return Err{CoreError::missing_permission(missing)};
    return {};
}

bool Community::can_view_category(UserId user, CategoryId category) const {
    auto member = members.find(user);
    if (member == members.end() || !categories.contains(category)) return false;
    return server.can_view_category(member->second, category, channels);
}

}  // namespace corvane::core
