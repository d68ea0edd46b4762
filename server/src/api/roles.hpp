#pragma once

#include "server/src/api/mod.hpp"

// Roles and who holds them. Nobody but the owner touches a role at or above their own rank, and
// nobody hands out a flag they do not hold.
namespace corvane::server::api::roles {

// POST /roles: 201 {"id"}.
Reply create_role(AppState& state, Frame& frame);
// PATCH /roles/{id}: the given fields; "color" null removes the colour.
Reply update_role(AppState& state, Frame& frame);
// DELETE /roles/{id}: also from every member, override and invitation; never the default role.
Reply delete_role(AppState& state, Frame& frame);
// POST /roles/{id}/move: above "before" (and every role level with it), or to the bottom.
Reply move_role(AppState& state, Frame& frame);

// POST and DELETE /members/{id}/roles: give or withdraw one role in one scope.
Reply assign_role(AppState& state, Frame& frame);
Reply unassign_role(AppState& state, Frame& frame);

}  // namespace corvane::server::api::roles
