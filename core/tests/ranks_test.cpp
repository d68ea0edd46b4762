/*
 * Exercises the role-ranking rules: the order of move_role's checks, its dense renumbering of
 * every role, and the rank limit for members who are not the owner, then highest_position and
 * highest_scoped_position on hand-built worlds. Each row of the check table is run with its own
 * break plus all later ones, so it passes only if move_role reports that row's error first.
 */
#include "core/src/ranks.hpp"

#include <gtest/gtest.h>

#include "core/tests/rules_world.hpp"

namespace corvane::core::testing {
namespace {

constexpr UserId kManager = kActor;
constexpr RoleId kManagerRole = kActorRole;
constexpr RoleId kMoved = 12;

// One move_role call held as data; each table row copies it, so every row's breaks start from the
// valid scenario. An empty before moves the role to the bottom.
struct MoveRoleCase {
    World world;
    UserId actor = kManager;
    RoleId role = kMoved;
    std::optional<RoleId> before;
};

TEST(MoveRole, ReportsTheFirstViolationInOrder) {
    MoveRoleCase valid;
    // The valid case: the actor's role ranks at 5 with MANAGE_ROLES, above role 11 at 3 and the
    // moved role at 1, and no anchor is given.
    valid.world.actor(Permissions::MANAGE_ROLES, 5).role(11, 3, {}).role(kMoved, 1, {});
    const std::vector<OrderRow<MoveRoleCase, CoreError>> rows = {
        {"actor not a member", [](MoveRoleCase& s) { s.actor = 99; }, CoreError::not_member()},
        {"MANAGE_ROLES missing",
         [](MoveRoleCase& s) { s.world.community.server.roles.at(kManagerRole).permissions = {}; },
         CoreError::missing_permission(Permissions::MANAGE_ROLES)},
        {"role unknown", [](MoveRoleCase& s) { s.role = 77; }, CoreError::unknown_role(77)},
        {"role not below the actor's",
         [](MoveRoleCase& s) { s.world.community.server.roles.at(kMoved).position = 5; },
         CoreError::role_not_below_own()},
        {"before unknown", [](MoveRoleCase& s) { s.before = 88; }, CoreError::unknown_role(88)},
        {"would end above the actor's role", [](MoveRoleCase& s) { s.before = kManagerRole; },
         CoreError::role_not_below_own()},
    };
    expect_check_order(valid, rows, [](MoveRoleCase& s) {
        return actions::move_role(s.world.community, s.actor, s.role, s.before);
    });

    // Naming the moved role itself as anchor names no other role.
    EXPECT_EQ(error_of(actions::move_role(valid.world.community, kManager, kMoved, kMoved)),
              CoreError::unknown_role(kMoved));
}

// Roles 2 and 3 at position 5, role 4 at 3, the moved role 9 at 1.
World level_world() {
    World w;
    w.role(2, 5, Permissions::MANAGE_ROLES).role(3, 5, {}).role(4, 3, {}).role(9, 1, {});
    w.member(kOwner).member(20, {3});
    return w;
}

TEST(MoveRole, RenumbersDenselyKeepingLevelRolesLevel) {
    const World w = level_world();
    // Moving 9 above anchor 3: the others keep their order, 4 at 3 and 2 and 3 at 5, so dense
    // numbering gives 4 the 0, both level roles the 1 and 9 the 2.
    const auto moved = actions::move_role(w.community, kOwner, 9, RoleId{3});
    ASSERT_TRUE(moved.has_value());
    // Every role, lowest first; the two former 5s stay level below the moved role.
    EXPECT_EQ(moved.value().positions, (std::vector<RolePosition>{{4, 0}, {3, 1}, {2, 1}, {9, 2}}));

    // With no anchor, role 2 goes to the bottom at 0 and 9, 4, 3 follow as 1, 2, 3; the owner may
    // move even the role holding MANAGE_ROLES.
    const auto to_bottom = actions::move_role(w.community, kOwner, 2, std::nullopt);
    ASSERT_TRUE(to_bottom.has_value());
    EXPECT_EQ(to_bottom.value().positions, (std::vector<RolePosition>{{2, 0}, {9, 1}, {4, 2}, {3, 3}}));
}

TEST(MoveRole, NonOwnerMustStayAboveTheMovedRoleAfterwards) {
    World w = level_world();
    w.community.server.roles.at(3).permissions = Permissions::MANAGE_ROLES;
    // Member 20's role 3 is at 5, above the moved role, so step by step it may try; after the move
    // role 3 has number 1 and the moved role 2.
    EXPECT_EQ(error_of(actions::move_role(w.community, 20, 9, RoleId{2})), CoreError::role_not_below_own());
    // Anchored on role 4, the moved role lands at 1 and role 3 at 2, still above it, so the move
    // is accepted.
    EXPECT_TRUE(actions::move_role(w.community, 20, 9, RoleId{4}).has_value());
}

TEST(Ranks, HighestPositions) {
    World w;
    w.role(2, 7, {}).role(3, 4, {}).member(kOwner).member(5, {3}).member(6);
    w.assign(5, 2, Scope::channel(40)).assign(6, 99, Scope::server());  // role 99 was deleted
    // c aliases w.community, so the owner's removal below is seen through it.
    const auto& c = w.community;
    EXPECT_EQ(highest_position(c, kOwner), kMaxPosition);
    w.community.members.erase(kOwner);
    EXPECT_EQ(highest_position(c, kOwner), kMaxPosition);  // owner outranks even as non-member
    EXPECT_EQ(highest_position(c, 5), Position{4});       // the channel-scoped 7 does not count
    EXPECT_EQ(highest_position(c, 6), std::nullopt);
    EXPECT_EQ(highest_position(c, 77), std::nullopt);

    const auto& held = c.members.at(5).assignments;
    // Channel 40 has no category; channel 41 sits in category 50.
    const Channel in_40{40, std::nullopt, {}};
    const Channel elsewhere{41, 50, {}};
    EXPECT_EQ(highest_scoped_position(c.server.roles, held, in_40), Position{7});
    EXPECT_EQ(highest_scoped_position(c.server.roles, held, elsewhere), Position{4});
    const std::vector<RoleAssignment> category_held{{2, Scope::category(50)}};
    // A category-scoped assignment counts in channel 41, which lies in category 50, but not in
    // channel 40, which has no category.
    EXPECT_EQ(highest_scoped_position(c.server.roles, category_held, elsewhere), Position{7});
    EXPECT_EQ(highest_scoped_position(c.server.roles, category_held, in_40), std::nullopt);
    // With an empty role table, nothing the member holds resolves to a position.
    EXPECT_EQ(highest_scoped_position({}, held, in_40), std::nullopt);
}

}  // namespace
}  // namespace corvane::core::testing
