/*
 * Ranks members by the positions of the roles they hold, and computes a new role order when one
 * role is moved. Both rank functions fold matching assignments into a running maximum through
 * raise. move_role checks the actor and takes every other role in role_order. It then inserts the
 * moved role, renumbers from the bottom and, for a non-owner, checks the actor still outranks it
 * under the new numbers. The community is not modified; the outcome is returned as a
 * RolesReordered event.
 */
#include "core/src/ranks.hpp"

#include <algorithm>

namespace corvane::core {
namespace {

// Server scope counts everywhere, channel scope only in the channel with that id, and category
// scope only when the channel has that category; a top-level channel never matches a category
// scope.
bool applies_in(const Scope& scope, const Channel& channel) {
    switch (scope.kind) {
        case Scope::Kind::server: return true;
        case Scope::Kind::channel: return scope.id == channel.id;
        case Scope::Kind::category: return channel.category && scope.id == *channel.category;
    }
    return false;
}

// An empty `best` takes the first position offered; later positions replace it only when strictly
// higher.
void raise(std::optional<Position>& best, Position position) {
    if (!best || position > *best) best = position;
}

}  // namespace

std::optional<Position> highest_position(const Community& community, UserId user) {
    // The owner check comes before the member lookup, so the owner ranks highest even without a
    // member record.
    if (user == community.server.owner) return kMaxPosition;
    const auto member = community.members.find(user);
    if (member == community.members.end()) return std::nullopt;
    std::optional<Position> best;
    for (const RoleAssignment& held : member->second.assignments) {
        // Channel- and category-scoped holdings give no server rank, and assignments naming a
        // missing role are skipped.
        if (held.scope.kind != Scope::Kind::server) continue;
        const auto role = community.server.roles.find(held.role);
        if (role != community.server.roles.end()) raise(best, role->second.position);
    }
    return best;
}

std::optional<Position> highest_scoped_position(const std::map<RoleId, Role>& roles,
                                                const std::vector<RoleAssignment>& assignments,
                                                const Channel& channel) {
    std::optional<Position> best;
    for (const RoleAssignment& held : assignments) {
        if (!applies_in(held.scope, channel)) continue;
        const auto role = roles.find(held.role);
        if (role != roles.end()) raise(best, role->second.position);
    }
    return best;
}

bool role_order(const Role& a, const Role& b) {
    if (a.position != b.position) return a.position > b.position;
    return a.id < b.id;
}

void sort_roles(std::vector<Role>& roles) { std::stable_sort(roles.begin(), roles.end(), role_order); }

namespace actions {

Result<RolesReordered, CoreError> move_role(const Community& community, UserId actor, RoleId role,
                                            std::optional<RoleId> before) {
    if (!community.members.contains(actor)) return Err{CoreError::not_member()};
    if (!community.base_permissions(actor).contains(Permissions::MANAGE_ROLES)) {
        return Err{CoreError::missing_permission(Permissions::MANAGE_ROLES)};
    }
    const auto moved = community.server.roles.find(role);
    if (moved == community.server.roles.end()) return Err{CoreError::unknown_role(role)};
    const bool is_owner = actor == community.server.owner;
    if (!is_owner) {
        const auto own = highest_position(community, actor);
        // The actor must rank strictly above the role's current position; an actor with no server
        // role, or level with it, is refused.
        if (!own || *own <= moved->second.position) return Err{CoreError::role_not_below_own()};
    }

    std::vector<Role> order;
    order.reserve(community.server.roles.size());
    for (const auto& [id, r] : community.server.roles) {
        if (id != role) order.push_back(r);
    }
    sort_roles(order);

    std::size_t insert_at = order.size();
    if (before) {
        const auto anchor = community.server.roles.find(*before);
        if (*before == role || anchor == community.server.roles.end()) {
            return Err{CoreError::unknown_role(*before)};
        }
        // The anchor itself is in `order`, so this search always finds a role; taking the first
        // one at its position puts the moved role above the anchor and every role level with it.
        const auto first_equal = std::find_if(order.begin(), order.end(), [&](const Role& r) {
            return r.position == anchor->second.position;
        });
        insert_at = static_cast<std::size_t>(first_equal - order.begin());
    }
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(insert_at), moved->second);

    // Number from the bottom up. Roles that shared a position keep sharing one, so a move does not
    // rank apart roles the community deliberately put level; the moved role always stands alone.
    std::vector<Position> numbers(order.size());
    // Example: order A(5), moved M, B(3), C(3) numbers C 0, B 0 (level with C), M 1, A 2.
    for (std::size_t k = order.size(); k-- > 0;) {
        if (k + 1 == order.size()) {
            numbers[k] = 0;
            continue;
        }
        const Role& here = order[k];
        const Role& below = order[k + 1];
        const bool level = here.id != role && below.id != role && here.position == below.position;
        numbers[k] = level ? numbers[k + 1] : numbers[k + 1] + 1;
    }
    const Position moved_number = numbers[insert_at];

    // Rechecked with the new numbers, so a move that puts the role above the actor's own highest
    // role is refused.
    if (!is_owner) {
        std::optional<Position> own_after;
        const auto& held = community.members.at(actor).assignments;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const bool holds = std::any_of(held.begin(), held.end(), [&](const RoleAssignment& a) {
                return a.role == order[k].id && a.scope.kind == Scope::Kind::server;
            });
            if (holds) raise(own_after, numbers[k]);
        }
        if (!own_after || *own_after <= moved_number) return Err{CoreError::role_not_below_own()};
    }

    RolesReordered event;
    event.positions.reserve(order.size());
    // Listed from the bottom role upward, every role included.
    for (std::size_t k = order.size(); k-- > 0;) event.positions.push_back({order[k].id, numbers[k]});
    return event;
}

}  // namespace actions
}  // namespace corvane::core
