/*
 * Serves the role endpoints: creating, updating, deleting and reordering roles, and giving or
 * withdrawing a role for a member in a server, category or channel scope. Each handler parses its
 * JSON body through the json::form records declared here, then takes community_mutex, checks the
 * request against the current community and commits one event through commit_one, which also marks
 * the community dirty. Creation, update and deletion share role_gate for membership and
 * server-level MANAGE_ROLES. They also share below for the rank rule, under which a non-owner may
 * only touch roles strictly under their own highest position. Assignment uses scope_permissions
 * and scope_rank, so a channel grant is judged by the caller's standing in that channel.
 */
#include "server/src/api/roles.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/src/community.hpp"
#include "core/src/forms/member_json.hpp"
#include "core/src/forms/role_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/names.hpp"
#include "core/src/permissions.hpp"
#include "core/src/ranks.hpp"
#include "core/src/server_settings.hpp"
#include "server/src/api/channels.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api::roles {
namespace {

// Only permissions is marked or_default in its form; color is optional and may be left out.
struct CreateRole {
    std::string name;
    std::optional<core::Color> color;
    core::Position position = 0;
    core::Permissions permissions;
};
// A partial update: update_role copies the stored role and overwrites only the fields that are set
// here.
struct UpdateRole {
    std::optional<std::string> name;
    core::Clearable<core::Color> color;  // absent keeps, null removes
    std::optional<core::Position> position;
    std::optional<core::Permissions> permissions;
};
struct MoveRole {
    std::optional<core::RoleId> before;
};
// Shared by assign and unassign; role and scope are compared together as one RoleAssignment.
struct RoleAssignmentRequest {
    core::RoleId role = 0;
    core::Scope scope;  // absent: server
};

// Request records are only read.
void write_nothing(json::Writer& w, const core::Clearable<core::Color>& /*value*/) { w.null(); }

// Tells null from a colour. Null stores an engaged Clearable holding nullopt, meaning the colour
// is removed; a colour stores it engaged with the value. Anything else returns false and fails the
// parse.
bool read_clearable_color(json::Reader& r, core::Clearable<core::Color>& out) {
    bool is_null = false;
    if (!r.try_null(is_null)) return false;
    if (is_null) {
        out.emplace(std::nullopt);
        return true;
    }
    core::Color color;
    if (!json::read(r, color)) return false;
    out.emplace(color);
    return true;
}

}  // namespace
}  // namespace corvane::server::api::roles

namespace corvane::json {
namespace ro = corvane::server::api::roles;

template <>
inline constexpr auto form<ro::CreateRole> = record<ro::CreateRole>(
    "CreateRole", field("name", &ro::CreateRole::name), field("color", &ro::CreateRole::color),
    field("position", &ro::CreateRole::position), field("permissions", &ro::CreateRole::permissions).or_default());
// color goes through read_clearable_color so a null colour stays distinct from an absent one.
template <>
inline constexpr auto form<ro::UpdateRole> = record<ro::UpdateRole>(
    "UpdateRole", field("name", &ro::UpdateRole::name),
    field("color", &ro::UpdateRole::color, with(&ro::write_nothing, &ro::read_clearable_color)),
    field("position", &ro::UpdateRole::position), field("permissions", &ro::UpdateRole::permissions));
template <>
inline constexpr auto form<ro::MoveRole> = record<ro::MoveRole>("MoveRole", field("before", &ro::MoveRole::before));
template <>
inline constexpr auto form<ro::RoleAssignmentRequest> = record<ro::RoleAssignmentRequest>(
    "RoleAssignmentRequest", field("role", &ro::RoleAssignmentRequest::role),
    field("scope", &ro::RoleAssignmentRequest::scope).or_default());

}  // namespace corvane::json

namespace corvane::server::api::roles {
namespace {

using core::CoreError;
using core::Permissions;

// Turns a core rule error into the API answer through ApiError::from_core.
core::Err<ApiError> refuse(const CoreError& error) { return core::Err{ApiError::from_core(error)}; }

// The caller holds the community lock.
void commit_one(AppState& state, core::Event event) {
    state.community_dirty.store(true);
    state.commit({std::move(event)});
}

// True only when the caller has a rank and position lies strictly under it. With a rank of 5,
// position 4 passes and positions 5 and 6 fail; a caller with no rank never passes.
bool below(std::optional<core::Position> rank, core::Position position) { return rank && position < *rank; }

// Member, MANAGE_ROLES at server level and, unless `role` is none, an existing role.
core::Result<const core::Role*, CoreError> role_gate(const core::Community& community, core::UserId user,
                                                     std::optional<core::RoleId> role) {
    // The order of checks decides the error: not a member comes before missing permission, which
    // comes before unknown role.
    if (!community.members.contains(user)) return core::Err{CoreError::not_member()};
    if (!community.base_permissions(user).contains(Permissions::MANAGE_ROLES)) {
        return core::Err{CoreError::missing_permission(Permissions::MANAGE_ROLES)};
    }
    // nullptr here means allowed with no role to look at; callers that pass a role dereference the
    // returned pointer.
    if (!role) return nullptr;
    const auto found = community.server.roles.find(*role);
    if (found == community.server.roles.end()) return core::Err{CoreError::unknown_role(*role)};
    return &found->second;
}

bool holds(const core::MemberInfo& member, const core::RoleAssignment& wanted) {
    // Matches the exact role and scope pair, using RoleAssignment's ==.
    return std::find(member.assignments.begin(), member.assignments.end(), wanted) != member.assignments.end();
}

// What a channel scope is judged by: the caller's permissions in that channel and their rank
// there; server and category scopes are judged at server level.
Permissions scope_permissions(const core::Community& community, core::UserId user, const core::Scope& scope) {
    if (scope.kind == core::Scope::Kind::channel) return community.channel_permissions(user, scope.id);
    return community.base_permissions(user);
}

std::optional<core::Position> scope_rank(const core::Community& community, core::UserId user, const core::Scope& scope) {
    if (scope.kind == core::Scope::Kind::channel) {
        const auto channel = community.channels.find(scope.id);
        // An unknown channel gives no rank, which below treats as never high enough.
        if (channel == community.channels.end()) return std::nullopt;
        // members.at expects the caller to be a member, which both assign and unassign check
        // first.
        return core::highest_scoped_position(community.server.roles, community.members.at(user).assignments,
                                             channel->second);
    }
    return core::highest_position(community, user);
}

}  // namespace

Reply create_role(AppState& state, Frame& frame) {
    auto body = read_json<CreateRole>(frame.body);
    if (!body) return core::Err{body.error()};
    const core::RoleId id = state.draw_id();  // a refused creation uses its id up
    std::scoped_lock lock{state.community_mutex};
    const core::Community& community = state.community;
    if (auto allowed = role_gate(community, frame.user, std::nullopt); !allowed) return refuse(allowed.error());
    // Non-owners may only create roles under their own rank and with permission bits they hold at
    // server level: a caller at position 5 can create a role at 4 but not at 5.
    if (frame.user != community.server.owner) {
        if (!below(core::highest_position(community, frame.user), body->position)) {
            return refuse(CoreError::role_not_below_own());
        }
        if (!community.base_permissions(frame.user).contains(body->permissions)) {
            return refuse(CoreError::permissions_not_held());
        }
    }
    // Name validation comes after the rights checks, so a caller without rights gets the rights
    // error even for a bad name.
    auto name = core::actions::validate_name(body->name);
    if (!name) return refuse(name.error());
    core::Role role{id, std::move(name.value()), body->color, body->position, body->permissions, std::nullopt};
    commit_one(state, core::RoleCreated{std::move(role)});
    return channels::created_id_response(201, id);
}

Reply update_role(AppState& state, Frame& frame) {
    auto body = read_json<UpdateRole>(frame.body);
    if (!body) return core::Err{body.error()};
    std::scoped_lock lock{state.community_mutex};
    const core::Community& community = state.community;
    auto stored = role_gate(community, frame.user, frame.id);
    if (!stored) return refuse(stored.error());
    const bool owner = frame.user == community.server.owner;
    const auto rank = core::highest_position(community, frame.user);
    // The stored role must already sit under the caller, so a non-owner cannot edit a role from
    // above.
    if (!owner && !below(rank, (*stored)->position)) return refuse(CoreError::role_not_below_own());

    // Changes go to a copy, and the stored role is only replaced through the committed event, so a
    // refusal leaves nothing half-changed.
    core::Role role = **stored;
    if (body->name) {
        auto name = core::actions::validate_name(*body->name);
        if (!name) return refuse(name.error());
        role.name = std::move(name.value());
    }
    if (body->color) role.color = *body->color;
    if (body->position) role.position = *body->position;
    if (body->permissions) role.permissions = *body->permissions;
    if (!owner) {
        // Checked again on the result, so a non-owner cannot lift a role to their own rank: at
        // rank 5, moving a role from 3 to 5 is refused.
        if (!below(rank, role.position)) return refuse(CoreError::role_not_below_own());
        // Bits the role already had may stay; only what the update adds must be the caller's.
        const Permissions added = role.permissions - (*stored)->permissions;
        if (!community.base_permissions(frame.user).contains(added)) return refuse(CoreError::permissions_not_held());
    }
    commit_one(state, core::RoleUpdated{std::move(role)});
    return Answer::no_content();
}

Reply delete_role(AppState& state, Frame& frame) {
    std::scoped_lock lock{state.community_mutex};
    const core::Community& community = state.community;
    auto stored = role_gate(community, frame.user, frame.id);
    if (!stored) return refuse(stored.error());
    // The default role is refused before the rank check, so the owner cannot delete it either.
    if (community.default_role == frame.id) return refuse(CoreError::default_role_undeletable());
    if (frame.user != community.server.owner &&
        !below(core::highest_position(community, frame.user), (*stored)->position)) {
        return refuse(CoreError::role_not_below_own());
    }
    commit_one(state, core::RoleDeleted{frame.id});
    return Answer::no_content();
}

Reply move_role(AppState& state, Frame& frame) {
    auto body = read_json<MoveRole>(frame.body);
    if (!body) return core::Err{body.error()};
    std::scoped_lock lock{state.community_mutex};
    const core::Community& community = state.community;
    // core::actions::move_role does the rights checks and produces the new positions.
    auto event = core::actions::move_role(community, frame.user, frame.id, body->before);
    if (!event) return refuse(event.error());
    // Only the roles that really move, still bottom-up; committed even when none does, so the
    // caller's client always sees its request answered by an event.
    auto& positions = event->positions;
    std::erase_if(positions, [&](const core::RolePosition& p) {
        // A role whose listed position equals its stored one is dropped: with role A listed at 1
        // and already at 1, and role B listed at 3 but stored at 2, only B remains. roles.at
        // expects every listed role to exist.
        return community.server.roles.at(p.role).position == p.position;
    });
    commit_one(state, std::move(event.value()));
    return Answer::no_content();
}

Reply assign_role(AppState& state, Frame& frame) {
    auto body = read_json<RoleAssignmentRequest>(frame.body);
    if (!body) return core::Err{body.error()};
    const core::Scope& scope = body->scope;
    std::scoped_lock lock{state.community_mutex};
    const core::Community& community = state.community;
    // The caller must be a member; the target member comes from the path id.
    if (!community.members.contains(frame.user)) return refuse(CoreError::not_member());
    const auto target = community.members.find(frame.id);
    if (target == community.members.end()) return refuse(CoreError::unknown_member(frame.id));
    // Channel and category scopes must name existing places; a server scope is not looked up.
    if (scope.kind == core::Scope::Kind::channel && !community.channels.contains(scope.id)) {
        return refuse(CoreError::unknown_channel(scope.id));
    }
    if (scope.kind == core::Scope::Kind::category && !community.categories.contains(scope.id)) {
        return refuse(CoreError::unknown_category(scope.id));
    }
    const auto role = community.server.roles.find(body->role);
    if (role == community.server.roles.end()) return refuse(CoreError::unknown_role(body->role));
    // The permission check follows the existence checks, so unknown targets are reported even to
    // callers without MANAGE_ROLES.
    if (!scope_permissions(community, frame.user, scope).contains(Permissions::MANAGE_ROLES)) {
        return refuse(CoreError::missing_permission(Permissions::MANAGE_ROLES));
    }
    // The rank is taken in the grant's scope: a channel grant of a role at position 4 needs the
    // caller's highest position in that channel to be above 4.
    if (frame.user != community.server.owner && !below(scope_rank(community, frame.user, scope), role->second.position)) {
        return refuse(CoreError::role_not_below_own());
    }
    // A category grant adds nothing to a role already held server-wide.
    const core::Scope duplicate_scope = scope.kind == core::Scope::Kind::channel ? scope : core::Scope::server();
    // A channel grant is compared with the same channel grant; server and category grants are
    // compared with the server-wide one.
    if (holds(target->second, core::RoleAssignment{body->role, duplicate_scope})) {
        return refuse(CoreError::role_already_assigned());
    }
    // The event records the requested scope, not the scope used for the duplicate check.
    commit_one(state, core::RoleAssigned{frame.id, core::RoleAssignment{body->role, scope}});
    return Answer::no_content();
}

Reply unassign_role(AppState& state, Frame& frame) {
    auto body = read_json<RoleAssignmentRequest>(frame.body);
    if (!body) return core::Err{body.error()};
    // Withdrawal matches the exact role and scope pair; a server grant does not cover a category
    // grant.
    const core::RoleAssignment wanted{body->role, body->scope};
    std::scoped_lock lock{state.community_mutex};
    const core::Community& community = state.community;
    if (!community.members.contains(frame.user)) return refuse(CoreError::not_member());
    const auto target = community.members.find(frame.id);
    if (target == community.members.end()) return refuse(CoreError::unknown_member(frame.id));
    // holds is checked before the role lookup, so an unheld pair answers role_not_assigned even
    // when the role id is unknown.
    if (!holds(target->second, wanted)) return refuse(CoreError::role_not_assigned());
    const auto role = community.server.roles.find(body->role);
    if (role == community.server.roles.end()) return refuse(CoreError::unknown_role(body->role));
    // The permission is checked in the scope being withdrawn, as assign_role does for the scope
    // being granted.
    if (!scope_permissions(community, frame.user, wanted.scope).contains(Permissions::MANAGE_ROLES)) {
        return refuse(CoreError::missing_permission(Permissions::MANAGE_ROLES));
    }
    // The owner too: a role at the very top cannot be taken back, not even by the owner.
    const auto rank = frame.user == community.server.owner ? std::optional<core::Position>{core::kMaxPosition}
                                                           : scope_rank(community, frame.user, wanted.scope);
    if (!below(rank, role->second.position)) return refuse(CoreError::role_not_below_own());
    commit_one(state, core::RoleUnassigned{frame.id, wanted});
    return Answer::no_content();
}

}  // namespace corvane::server::api::roles
