#pragma once

#include <map>
#include <optional>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// A member's rank at server level: the highest position among the existing roles held with server
// scope. The owner outranks everyone (the largest position), member or not; a non-member or a
// member without server roles has no rank at all.
std::optional<Position> highest_position(const Community& community, UserId user);

// The highest position among the existing roles of `assignments` that apply in `channel`: held
// server-wide, in that channel, or in its category. No owner short-cut: this ranks holdings only.
std::optional<Position> highest_scoped_position(const std::map<RoleId, Role>& roles,
                                                const std::vector<RoleAssignment>& assignments,
                                                const Channel& channel);

// The role order everywhere roles are listed: position descending, then id ascending.
bool role_order(const Role& a, const Role& b);
void sort_roles(std::vector<Role>& roles);

namespace actions {

// Moves `role` directly above `before` (and above every role sharing its position), or to the
// bottom without `before`, and renumbers every role densely from 0. Lists every role.
Result<RolesReordered, CoreError> move_role(const Community& community, UserId actor, RoleId role,
                                            std::optional<RoleId> before);

}  // namespace actions
}  // namespace corvane::core
