/*
 * Tests the join actions of the community model. join_events turns a newcomer's arrival into a
 * MemberJoined event, followed by a server-wide RoleAssigned for the default role. use_invite
 * first checks an invite's expiry and use limit, then adds any invite role and an InviteUsed
 * event. Every case starts from join_world, so it changes only the invite fields or roles it is
 * about. is_username_banned is checked for exact name matching.
 */
#include "core/src/join.hpp"

#include <gtest/gtest.h>

#include "core/tests/rules_world.hpp"

namespace corvane::core {
namespace {

using testing::World;

constexpr UserId kNewcomer = 50;
constexpr RoleId kDefault = 10;
constexpr RoleId kGuest = 11;
constexpr InviteId kInvite = 30;
// kCreator is stored on the invite and must reappear in the expected InviteUsed event, so the
// event carries the creator recorded on the invite.
constexpr UserId kCreator = 2;

// The same profile goes into the action and into the expected MemberJoined event, so comparing
// events also checks that the profile is passed through unchanged.
Profile newcomer_profile() { return Profile{"neu", std::nullopt, std::nullopt, false, std::nullopt}; }

Event joined() { return MemberJoined{kNewcomer, newcomer_profile()}; }
Event assigned(RoleId role) { return RoleAssigned{kNewcomer, RoleAssignment{role, Scope::server()}}; }
Event used() { return InviteUsed{kNewcomer, kInvite, kCreator}; }

// Registers kDefault with VIEW_CHANNEL and kGuest with no permissions, names kDefault as the
// default role and stores one invite, whose expiry, use limit, uses and role the use_invite cases
// overwrite.
World join_world() {
    World w;
    w.role(kDefault, 0, Permissions::VIEW_CHANNEL).role(kGuest, 1, {});
    w.community.default_role = kDefault;
    w.community.invites[kInvite] = Invite{kInvite, "ABCD", kCreator, 0, std::nullopt, std::nullopt, 0, std::nullopt};
    return w;
}

// default_role alone is not enough: once the role is erased from the server, only the join event
// is produced, and the same holds after default_role is cleared.
TEST(JoinEvents, GivesTheDefaultRoleOnlyWhileItExists) {
    World w = join_world();
    EXPECT_EQ(actions::join_events(w.community, kNewcomer, newcomer_profile()),
              (std::vector<Event>{joined(), assigned(kDefault)}));
    w.community.server.roles.erase(kDefault);
    EXPECT_EQ(actions::join_events(w.community, kNewcomer, newcomer_profile()), std::vector<Event>{joined()});
    w.community.default_role.reset();
    EXPECT_EQ(actions::join_events(w.community, kNewcomer, newcomer_profile()), std::vector<Event>{joined()});
}

// With kNow at 1000, an expiry equal to kNow already refuses and kNow + 1 does not, so the current
// moment counts as expired. When an invite is both expired and used up, expired is reported, so
// expiry is checked first. An invite role equal to the default role, or one missing from the
// server (77), adds no second assignment. Seven uses with no max_uses is still usable.
TEST(UseInvite, ChecksExpiryThenUsesAndAddsTheInvitationRole) {
    constexpr TimeMs kNow = 1000;
    struct Case {
        const char* what;
        std::optional<TimeMs> expires_ms;
        std::optional<std::uint32_t> max_uses;
        std::uint32_t uses;
        std::optional<RoleId> role;
        std::optional<InviteRefusal> refusal;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"plain", std::nullopt, std::nullopt, 7, std::nullopt, std::nullopt, {joined(), assigned(kDefault), used()}},
        {"with its own role", std::nullopt, std::nullopt, 0, kGuest, std::nullopt,
         {joined(), assigned(kDefault), assigned(kGuest), used()}},
        {"role is the default role", std::nullopt, std::nullopt, 0, kDefault, std::nullopt,
         {joined(), assigned(kDefault), used()}},
        {"role was deleted", std::nullopt, std::nullopt, 0, 77, std::nullopt, {joined(), assigned(kDefault), used()}},
        {"expires a moment later", kNow + 1, 1, 0, std::nullopt, std::nullopt, {joined(), assigned(kDefault), used()}},
        {"expires now", kNow, std::nullopt, 0, std::nullopt, InviteRefusal::expired, {}},
        {"used up", std::nullopt, 1, 1, std::nullopt, InviteRefusal::unusable, {}},
        {"expired and used up", kNow - 1, 1, 1, std::nullopt, InviteRefusal::expired, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh world for each case keeps one case's invite changes out of the next.
        World w = join_world();
        Invite& inv = w.community.invites.at(kInvite);
        inv.expires_ms = c.expires_ms;
        inv.max_uses = c.max_uses;
        inv.uses = c.uses;
        inv.role = c.role;
        const auto result = actions::use_invite(w.community, kNewcomer, newcomer_profile(), kInvite, kNow);
        if (c.refusal) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.refusal);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result.value(), c.events);
        }
    }
    // An id with no stored invite (31) gets the same unusable refusal as a used-up invite.
    const World w = join_world();
    const auto unknown = actions::use_invite(w.community, kNewcomer, newcomer_profile(), 31, kNow);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), InviteRefusal::unusable);
}

// Names must match whole and with the same case: neither "Troll" nor "troll2" hits the ban on
// "troll".
TEST(UsernameBan, ComparesNamesExactly) {
    World w;
    w.community.bans[7] = Ban{7, "troll", kCreator, std::nullopt, 0};
    EXPECT_TRUE(is_username_banned(w.community, "troll"));
    EXPECT_FALSE(is_username_banned(w.community, "Troll"));
    EXPECT_FALSE(is_username_banned(w.community, "troll2"));
}

}  // namespace
}  // namespace corvane::core
