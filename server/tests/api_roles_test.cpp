/*
 * Exercises the role routes: creating, updating, deleting and moving roles, and granting roles to
 * members or taking them back in server, category or channel scope. StructureWorld supplies the
 * owner, plain and ranked members, an outsider, roles at chosen positions and a default role.
 * expect_refusals runs rows of caller, request and expected reply. Many rows fail several checks
 * at once, so the reply shows which check runs first. Each accepted request is compared against
 * the exact events it committed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/events.hpp"
#include "core/src/permissions.hpp"
#include "server/tests/structure_world.hpp"

namespace corvane::server::testing {
namespace {

using core::Permissions;

// Shared replies: a role not strictly below the caller's highest one, a grant already held, and
// the removal of a grant that is not held.
const std::string kNotBelow = error_json("forbidden", "die Rolle steht nicht unter der eigenen höchsten Rolle");
const std::string kAlready = error_json("conflict", "die Rolle ist bereits zugewiesen");
const std::string kNotAssigned = error_json("conflict", "die Rolle ist nicht zugewiesen");

std::string unknown_role(std::uint64_t id) {
    return error_json("not_found", "Rolle " + std::to_string(id) + " existiert nicht");
}

// The scope is raw JSON pasted in as given, and an empty scope leaves the key out, which the tests
// treat as server-wide; assignment(7, R"(["channel",4])") gives {"role":7,"scope":["channel",4]}.
std::string assignment(core::RoleId role, std::string_view scope = {}) {
    std::string body = "{\"role\":" + std::to_string(role);
    if (!scope.empty()) body += ",\"scope\":" + std::string{scope};
    return body + "}";
}

TEST(ApiRoles, CreateRefusalsAndSuccess) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    const SignedIn manager = world.member_with("manager", Permissions::MANAGE_ROLES, 5);
    const SignedIn outsider = world.outsider("outsider");

    // manager holds MANAGE_ROLES through a role at position 5, so new roles must sit at 4 or
    // lower; position 5 fails even with a blank name, so the rank is judged before the name.
    expect_refusals(world, {
        {"outsider", &outsider, "POST", "/roles", R"({"name":"x","position":1})", 403, kNotMember},
        {"no right", &plain, "POST", "/roles", R"({"name":"x","position":1})", 403, kNoManageRoles},
        {"at own rank", &manager, "POST", "/roles", R"({"name":"x","position":5})", 403, kNotBelow},
        {"rank before the name", &manager, "POST", "/roles", R"({"name":" ","position":5})", 403, kNotBelow},
        {"flag not held", &manager, "POST", "/roles", R"({"name":"x","position":4,"permissions":8192})", 403, kNotHeld},
        {"blank name", &manager, "POST", "/roles", R"({"name":"  ","position":4})", 400, kBadName},
        {"colour without #", &manager, "POST", "/roles", R"({"name":"x","position":4,"color":"a0b1c2"})", 400, {}},
        {"position missing", &manager, "POST", "/roles", R"({"name":"x"})", 400, {}},
    });

    // Ids come from the shared counter, so the new role takes the value the counter held before
    // the call.
    const auto before = world.state().next_id.load();
    // The name is trimmed, the hex colour is read without regard to case into its three bytes, and
    // permissions 1 becomes VIEW_CHANNEL.
    auto reply = world.call("POST", "/roles", R"({"name":" Helfer ","color":"#A0b1C2","position":4,"permissions":1})",
                            manager.token);
    ASSERT_EQ(reply.status, 201u) << reply.body;
    const auto id = created_id(reply);
    EXPECT_EQ(id, before);
    EXPECT_EQ(world.events(), events_of(core::RoleCreated{core::Role{
                                  id, "Helfer", core::Color{0xa0, 0xb1, 0xc2}, 4, Permissions::VIEW_CHANNEL, std::nullopt}}));

    // The owner: any rank, any flag; bits above the defined flags are dropped.
    reply = world.call("POST", "/roles", R"({"name":"alles","position":4294967295,"permissions":18446744073709551615})",
                       world.owner.token);
    // 4294967295 and 18446744073709551615 are the largest 32- and 64-bit values; the role keeps
    // the position as given and only the defined flags.
    ASSERT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(world.events(), events_of(core::RoleCreated{core::Role{
                                  created_id(reply), "alles", std::nullopt, 4294967295u, Permissions::all(), std::nullopt}}));
}

TEST(ApiRoles, UpdateChecksRankThenNameThenFlags) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    const SignedIn manager = world.member_with("manager", Permissions::MANAGE_ROLES, 5);
    // Taken as the manager's own position-5 role, the last one assigned.
    const auto own = world.community().members.at(manager.user).assignments.back().role;
    const auto lower = world.add_role(Permissions::MANAGE_SERVER, 3);
    const std::string path = id_path("/roles", lower);

    // A missing role gives 403 to a member without the right but 404 to the manager, so the right
    // is checked before the role is looked up.
    expect_refusals(world, {
        {"missing role without the right", &plain, "PATCH", "/roles/999", "{}", 403, kNoManageRoles},
        {"missing role", &manager, "PATCH", "/roles/999", "{}", 404, unknown_role(999)},
        {"own highest role", &manager, "PATCH", id_path("/roles", own), "{}", 403, kNotBelow},
        {"name before flags", &manager, "PATCH", path, R"({"name":"","permissions":1048576})", 400, kBadName},
        {"raised to own rank", &manager, "PATCH", path, R"({"position":5})", 403, kNotBelow},
        {"adds a flag not held", &manager, "PATCH", path, R"({"permissions":16384})", 403, kNotHeld},
    });

    // A bit the role has stays although the manager lacks it; {} changes nothing and is committed.
    core::Role role{lower, "rolle" + std::to_string(lower), std::nullopt, 3, Permissions::MANAGE_SERVER, std::nullopt};
    // Since 1 is VIEW_CHANNEL, 8193 adds it and keeps the role's MANAGE_SERVER bit; only bits
    // being added are judged against what the manager holds.
    EXPECT_EQ(world.call("PATCH", path, R"({"permissions":8193})", manager.token).status, 204u);
    role.permissions = Permissions::MANAGE_SERVER | Permissions::VIEW_CHANNEL;
    EXPECT_EQ(world.events(), events_of(core::RoleUpdated{role}));
    EXPECT_EQ(world.call("PATCH", path, "{}", manager.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::RoleUpdated{role}));
    // A null name keeps the name, permissions 0 drops MANAGE_SERVER though the manager lacks it,
    // and the colour is stored as bytes.
    EXPECT_EQ(world.call("PATCH", path, R"({"color":"#FFFFFF","name":null,"permissions":0})", manager.token).status, 204u);
    role.color = core::Color{0xff, 0xff, 0xff};
    role.permissions = Permissions::none();
    EXPECT_EQ(world.events(), events_of(core::RoleUpdated{role}));
    // A null colour clears it, and position 4 is still below the manager's 5.
    EXPECT_EQ(world.call("PATCH", path, R"({"color":null,"position":4})", manager.token).status, 204u);
    role.color.reset();
    role.position = 4;
    EXPECT_EQ(world.events(), events_of(core::RoleUpdated{role}));
}

TEST(ApiRoles, DeletionCascades) {
    StructureWorld world;
    const SignedIn member = world.register_member("mitglied");
    const auto role = world.add_role(Permissions::none(), 2);
    world.assign(member.user, role);
    // The role is now held twice, server-wide and in the channel, so deletion has to drop both
    // grants.
    world.assign(member.user, role, core::Scope::channel(kGeneral));
    const core::Override entry{core::OverrideTarget::role(role), Permissions::SPEAK, {}};
    // One override entry aimed at the role is placed both on a channel and on a category.
    world.commit({core::ChannelOverridesUpdated{kGeneral, {entry}}, core::CategoryOverridesUpdated{kTextCategory, {entry}}});
    const auto invite = world.add_invite("ABCDEFGHJK");
    {
        std::scoped_lock lock{world.state().community_mutex};
        // Set directly under the mutex so that an invite names the role.
        world.state().community.invites.at(invite).role = role;
    }

    expect_refusals(world, {{"the default role", &world.owner, "DELETE", id_path("/roles", kDefaultRole), "", 403,
                             error_json("forbidden", "die Standardrolle kann nicht gelöscht werden")}});
    EXPECT_EQ(world.call("DELETE", id_path("/roles", role), "", world.owner.token).status, 204u);
    // A single event; all the cleanup checked below follows from applying it.
    EXPECT_EQ(world.events(), events_of(core::RoleDeleted{role}));
    const auto after = world.community();
    EXPECT_FALSE(after.server.roles.contains(role));
    // Only the default role's server-wide grant remains.
    EXPECT_EQ(after.members.at(member.user).assignments,
              (std::vector<core::RoleAssignment>{{kDefaultRole, core::Scope::server()}}));
    EXPECT_TRUE(after.channels.at(kGeneral).overrides.empty());
    EXPECT_TRUE(after.server.category_overrides.at(kTextCategory).empty());
    EXPECT_EQ(after.invites.at(invite).role, std::nullopt);
}

TEST(ApiRoles, MoveRenumbersAndListsOnlyChangedRoles) {
    StructureWorld world;
    // With the default role (position 0): A 10, B 5, C 5, D 0.
    const auto a = world.add_role(Permissions::none(), 10);
    const auto b = world.add_role(Permissions::none(), 5);
    const auto c = world.add_role(Permissions::none(), 5);
    const auto d = world.add_role(Permissions::none(), 0);
    const std::string move_d = id_path("/roles", d, "/move");

    // Moving a role before itself is refused as though the anchor role did not exist.
    expect_refusals(world, {{"before itself", &world.owner, "POST", move_d, "{\"before\":" + std::to_string(d) + "}", 404,
                             unknown_role(d)},
                            {"unknown before", &world.owner, "POST", move_d, R"({"before":999})", 404, unknown_role(999)}});

    // Above every role level with C: A, D, B, C, default. The default role keeps 0 and is left out.
    const std::string before_c = "{\"before\":" + std::to_string(c) + "}";
    EXPECT_EQ(world.call("POST", move_d, before_c, world.owner.token).status, 204u);
    using Positions = std::vector<core::RolePosition>;
    // Renumbering packs the levels from 0: default 0, B and C sharing 1, D 2, A 3. The default
    // role kept its 0 and is left out, while A dropped from 10 to 3 and is listed.
    EXPECT_EQ(world.events(), events_of(core::RolesReordered{Positions{{c, 1}, {b, 1}, {d, 2}, {a, 3}}}));
    // The same move again changes nothing and is still committed.
    EXPECT_EQ(world.call("POST", move_d, before_c, world.owner.token).status, 204u);
    // The positions are already packed, so the event lists no role.
    EXPECT_EQ(world.events(), events_of(core::RolesReordered{}));
    // To the bottom: below the default role.
    EXPECT_EQ(world.call("POST", move_d, "{}", world.owner.token).status, 204u);
    // Without a before role, D goes below everything: D 0, default 1, B and C 2, while A keeps 3
    // and is not listed.
    EXPECT_EQ(world.events(),
              events_of(core::RolesReordered{Positions{{d, 0}, {kDefaultRole, 1}, {c, 2}, {b, 2}}}));

    // A manager cannot move a role to or above their own rank.
    const SignedIn manager = world.register_member("manager");
    // The manager's rank becomes B's position 2; MANAGE_ROLES is then given by editing B in place.
    world.assign(manager.user, b);
    {
        std::scoped_lock lock{world.state().community_mutex};
        world.state().community.server.roles.at(b).permissions = Permissions::MANAGE_ROLES;
    }
    // Moving D before A would lift it above rank 2, and B is the manager's own role, so both moves
    // are refused.
    expect_refusals(world, {{"above own rank", &manager, "POST", move_d, "{\"before\":" + std::to_string(a) + "}", 403,
                             kNotBelow},
                            {"own role", &manager, "POST", id_path("/roles", b, "/move"), "{}", 403, kNotBelow}});
}

TEST(ApiAssignments, AssignRefusalsInOrder) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    const SignedIn target = world.register_member("ziel");
    const SignedIn manager = world.member_with("manager", Permissions::MANAGE_ROLES, 5);
    const SignedIn outsider = world.outsider("outsider");
    const auto at4 = world.add_role(Permissions::none(), 4);
    const auto at5 = world.add_role(Permissions::none(), 5);
    world.assign(target.user, at4);
    const std::string path = id_path("/members", target.user, "/roles");

    // The rows fix the order of the checks: the caller's membership, the target member, the named
    // channel or category, the role, the right, the rank, and then whether the grant is already
    // held. The unknown ids come from plain, who lacks the right, so the lookups run before the
    // right. A server-wide grant also counts as held for a category request. Malformed scopes are
    // refused with 400.
    expect_refusals(world, {
        {"outsider", &outsider, "POST", "/members/999/roles", assignment(999), 403, kNotMember},
        {"unknown member first", &plain, "POST", "/members/999/roles", assignment(999), 404,
         error_json("not_found", "Benutzer 999 ist kein Mitglied")},
        {"unknown channel", &plain, "POST", path, assignment(999, R"({"type":"channel","id":999})"), 404,
         error_json("not_found", "Kanal 999 existiert nicht")},
        {"unknown category", &plain, "POST", path, assignment(999, R"({"type":"category","id":999})"), 404,
         error_json("not_found", "Kategorie 999 existiert nicht")},
        {"unknown role", &plain, "POST", path, assignment(999), 404, unknown_role(999)},
        {"no right", &plain, "POST", path, assignment(at4), 403, kNoManageRoles},
        {"at own rank", &manager, "POST", path, assignment(at5), 403, kNotBelow},
        {"held server-wide", &manager, "POST", path, assignment(at4), 409, kAlready},
        {"category over a server-wide hold", &manager, "POST", path, assignment(at4, R"({"type":"category","id":2})"),
         409, kAlready},
        {"category without id", &manager, "POST", path, assignment(at4, R"({"type":"category"})"), 400, {}},
        {"server with id", &manager, "POST", path, assignment(at4, R"({"type":"server","id":3})"), 400, {}},
        {"unknown scope type", &manager, "POST", path, assignment(at4, R"({"type":"welt"})"), 400, {}},
    });

    // Keys in the other order; a channel grant beside the server-wide one.
    EXPECT_EQ(world.call("POST", path, assignment(at4, R"({"id":4,"type":"channel"})"), manager.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::RoleAssigned{
                                  target.user, core::RoleAssignment{at4, core::Scope::channel(kGeneral)}}));
    // The array form names the same channel, so the grant already held is found.
    expect_refusals(world, {{"same channel again", &manager, "POST", path, assignment(at4, R"(["channel",4])"), 409, kAlready}});
    // The same category grant twice: accepted both times, held once.
    const std::string category = assignment(at4, R"({"type":"category","id":3})");
    const auto other = world.register_member("andere");
    const std::string other_path = id_path("/members", other.user, "/roles");
    // Takes the events of registering the other member.
    world.events();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(world.call("POST", other_path, category, manager.token).status, 204u);
        EXPECT_EQ(world.events(), events_of(core::RoleAssigned{
                                      other.user, core::RoleAssignment{at4, core::Scope::category(3)}}));
    }
    // Two grants, the default role's and one category grant, although the grant event was
    // committed twice.
    EXPECT_EQ(world.community().members.at(other.user).assignments.size(), 2u);
}

TEST(ApiAssignments, ChannelScopeIsJudgedInTheChannel) {
    StructureWorld world;
    const SignedIn keeper = world.register_member("keeper");
    const SignedIn target = world.register_member("ziel");
    // MANAGE_ROLES only in the channel; rank 9 there through a role scoped to its category.
    world.commit({core::ChannelOverridesUpdated{
        kGeneral, {core::Override{core::OverrideTarget::member(keeper.user), Permissions::MANAGE_ROLES, {}}}}});
    const auto rank9 = world.add_role(Permissions::none(), 9);
    world.assign(keeper.user, rank9, core::Scope::category(kTextCategory));
    const auto at8 = world.add_role(Permissions::none(), 8);
    const std::string path = id_path("/members", target.user, "/roles");
    const std::string in_general = R"({"type":"channel","id":4})";

    // keeper has the right only inside the channel, so every other scope lacks it; inside,
    // keeper's rank is 9 through the category role, so rank9 itself is not below it.
    expect_refusals(world, {
        {"server scope", &keeper, "POST", path, assignment(at8), 403, kNoManageRoles},
        {"category scope", &keeper, "POST", path, assignment(at8, R"({"type":"category","id":2})"), 403, kNoManageRoles},
        {"another channel", &keeper, "POST", path, assignment(at8, R"({"type":"channel","id":5})"), 403, kNoManageRoles},
        {"at channel rank", &keeper, "POST", path, assignment(rank9, in_general), 403, kNotBelow},
    });
    // A role at 8 lies below that rank and is granted in the channel.
    EXPECT_EQ(world.call("POST", path, assignment(at8, in_general), keeper.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::RoleAssigned{
                                  target.user, core::RoleAssignment{at8, core::Scope::channel(kGeneral)}}));
    // Removal reads its role and scope from a JSON body sent with DELETE.
    EXPECT_EQ(world.call("DELETE", path, assignment(at8, in_general), keeper.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::RoleUnassigned{
                                  target.user, core::RoleAssignment{at8, core::Scope::channel(kGeneral)}}));
}

TEST(ApiAssignments, UnassignTestsTheHoldingFirst) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    const SignedIn target = world.register_member("ziel");
    const auto role = world.add_role(Permissions::none(), 3);
    // The largest 32-bit position, so no other role can stand above it.
    const auto top = world.add_role(Permissions::none(), 4294967295u);
    world.assign(target.user, role, core::Scope::channel(kGeneral));
    const std::string path = id_path("/members", target.user, "/roles");

    // The owner may give the topmost role but not take it back.
    EXPECT_EQ(world.call("POST", path, assignment(top), world.owner.token).status, 204u);
    // Takes the event of the owner's grant.
    world.events();
    // The member's existence is judged first, then the holding, which comes before both the role's
    // existence and the caller's right. A grant held only in a channel does not match a
    // server-wide request.
    expect_refusals(world, {
        {"not held, before the right", &plain, "DELETE", path, assignment(999), 409, kNotAssigned},
        {"held only in a channel", &plain, "DELETE", path, assignment(role), 409, kNotAssigned},
        {"unknown member", &plain, "DELETE", "/members/999/roles", assignment(role), 404,
         error_json("not_found", "Benutzer 999 ist kein Mitglied")},
        {"no right", &plain, "DELETE", path, assignment(role, R"({"type":"channel","id":4})"), 403, kNoManageRoles},
        {"owner and the topmost role", &world.owner, "DELETE", path, assignment(top), 403, kNotBelow},
        {"no body", &world.owner, "DELETE", path, "", 400,
         error_json("invalid_input", "Expected request with `Content-Type: application/json`")},
    });
    // With the matching channel scope the grant is found and removed.
    EXPECT_EQ(world.call("DELETE", path, assignment(role, R"({"type":"channel","id":4})"), world.owner.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::RoleUnassigned{
                                  target.user, core::RoleAssignment{role, core::Scope::channel(kGeneral)}}));
}

}  // namespace
}  // namespace corvane::server::testing
