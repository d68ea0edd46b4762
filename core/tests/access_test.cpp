/*
 * Tests that an Access snapshot gives the same judgements as the Community it was made from:
 * membership, base and channel permissions, category visibility and the visible channel and
 * category sets. They also check that a snapshot stays fixed while the community changes later. A
 * snapshot derived from an earlier one plus noted Changes must share every part the changes left
 * alone. world() builds a small community with role, category and channel overrides; large_world()
 * adds enough members to spread them over several parts. Each test applies events and notes them
 * in Access::Changes in the same order before deriving the next snapshot.
 */
#include "core/src/access.hpp"

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "core/tests/community_fixture.hpp"

namespace corvane::core {
namespace {

using namespace testing;

constexpr UserId kOwner = 1;
constexpr UserId kAdmin = 2;
constexpr UserId kScoped = 3;  // a role in category 21 only
constexpr UserId kDenied = 4;  // member entries against channel 30 and category 21
constexpr UserId kPlain = 5;
constexpr UserId kStranger = 9;  // no member, yet listed in conversation 41
constexpr RoleId kMember = 100;
constexpr RoleId kAdminRole = 101;
constexpr RoleId kMod = 102;  // BAN_MEMBERS, held in category 21
const std::vector<UserId> kUsers = {kOwner, kAdmin, kScoped, kDenied, kPlain, kStranger};
// Category, channel and conversation ids plus an unused 99, so judgements on ids that are not
// channels or categories are compared too.
const std::vector<Id> kIds = {20, 21, 22, 30, 31, 32, 33, 40, 41, 99};

Community world() {
    Community c = Community::empty("Test");
    c.server.owner = kOwner;
    add_role(c, kMember, Permissions::VIEW_CHANNEL | Permissions::SEND_MESSAGES | Permissions::CREATE_INVITES, 1);
    add_role(c, kAdminRole, Permissions::ADMINISTRATOR, 3);
    add_role(c, kMod, Permissions::BAN_MEMBERS | Permissions::VIEW_CHANNEL, 2);
    add_member(c, kOwner);
    add_member(c, kAdmin, {on_server(kAdminRole)});
    add_member(c, kScoped, {in_category(kMod, 21)});
    add_member(c, kDenied, {on_server(kMember)});
    add_member(c, kPlain, {on_server(kMember)});
    add_category(c, 20, 0);
    add_category(c, 21, 1);
    add_category(c, 22, 2);  // empty, hidden from everyone but through its own overrides
    // Category 21 denies VIEW_CHANNEL to everyone and separately to kDenied, while kScoped holds
    // kMod only inside it.
    c.server.category_overrides[21] = {deny_for(OverrideTarget::member(kDenied), Permissions::VIEW_CHANNEL),
                                       deny_for(OverrideTarget::everyone(), Permissions::VIEW_CHANNEL)};
    c.server.category_overrides[22] = {deny_for(OverrideTarget::everyone(), Permissions::VIEW_CHANNEL),
                                       allow_for(OverrideTarget::role(kMember), Permissions::VIEW_CHANNEL)};
    add_channel(c, 30, 20, 0, ChannelKind::text, {deny_for(OverrideTarget::member(kDenied), Permissions::VIEW_CHANNEL)});
    add_channel(c, 31, 21);
    // Channel 32 is top level, closed to everyone and reopened for kMod, which kScoped holds only
    // in category 21.
    add_channel(c, 32, std::nullopt, 0, ChannelKind::text,
                {deny_for(OverrideTarget::everyone(), Permissions::VIEW_CHANNEL),
                 allow_for(OverrideTarget::role(kMod), Permissions::VIEW_CHANNEL)});
    // Voice channel 33 sits in the closed category 21 but opens VIEW_CHANNEL to kPlain by a member
    // entry.
    add_channel(c, 33, 21, 1, ChannelKind::voice, {allow_for(OverrideTarget::member(kPlain), Permissions::VIEW_CHANNEL)});
    add_conversation(c, 40, {kScoped, kDenied});
    add_conversation(c, 41, {kPlain, kStranger});
    return c;
}

// Every judgement of the snapshot against the community's own.
void expect_judges_as(const Access& access, const Community& c, const std::vector<UserId>& users,
                      const std::vector<Id>& ids) {
    for (auto user : users) {
        SCOPED_TRACE(user);
        EXPECT_EQ(access.is_member(user), c.members.contains(user));
        EXPECT_EQ(access.base_permissions(user), c.base_permissions(user));
        for (auto id : ids) {
            SCOPED_TRACE(id);
            // Channel permissions are compared for every id except conversation ids.
            if (!c.conversations.contains(id)) {
                EXPECT_EQ(access.channel_permissions(user, id), c.channel_permissions(user, id));
            }
            EXPECT_EQ(access.can_view_category(user, id), c.can_view_category(user, id));
        }
        // The expected sets come from the community's own judgements, one id at a time.
        std::set<Id> channels;
        for (const auto& [id, channel] : c.channels) {
            if (c.channel_permissions(user, id).contains(Permissions::VIEW_CHANNEL)) channels.insert(id);
        }
        std::set<CategoryId> categories;
        for (const auto& [id, category] : c.categories) {
            if (c.can_view_category(user, id)) categories.insert(id);
        }
        const auto visible = access.visible(user);
        EXPECT_EQ(visible.channels, channels);
        EXPECT_EQ(visible.categories, categories);
    }
}

TEST(Access, JudgesAsTheCommunityItWasMadeOf) {
    const Community c = world();
    auto access = Access::of(c);
    expect_judges_as(*access, c, kUsers, kIds);
    // Nothing it holds follows the community afterwards.
    Community later = c;
    Access::Changes changes;
    for (const Event& event : std::vector<Event>{RoleUnassigned{kDenied, on_server(kMember)},
                                                 ChannelOverridesUpdated{30, {}}, ConversationLeft{40, kScoped}}) {
        later.apply(event);
        changes.note(event);
    }
    expect_judges_as(*access, c, kUsers, kIds);
    // A snapshot derived from the old one and the noted changes must agree with the changed copy.
    expect_judges_as(*Access::of(later, *access, changes), later, kUsers, kIds);
}

// A community of thousands of members, in parts of a few hundred each.
Community large_world() {
    Community c = world();
    // Even ids 1000 to 3998 join, 1500 members; ids divisible by three get kMod, others kMember
    // (1002 kMod, 1000 kMember).
    for (UserId user = 1000; user < 4000; user += 2) add_member(c, user, {on_server(user % 3 == 0 ? kMod : kMember)});
    return c;
}

struct ShareCase {
    std::string_view name;
    std::vector<Event> events;  // applied to the large world, changes noted as the commit does
    bool structure_shared;
    std::size_t parts_copied;  // member parts the new snapshot does not share with the one before
    std::function<void(Community&)> direct = nullptr;  // a write outside the events
};

// Each case gives whether the channel and role structure stays shared and how many member parts
// are copied; e.g. roles of two far-apart members copy two parts.
const ShareCase kShareCases[] = {
    {"role assigned to one member", {RoleAssigned{2000, on_server(kAdminRole)}}, true, 1},
    {"roles of two members far apart",
     {RoleAssigned{1000, on_server(kAdminRole)}, RoleUnassigned{3998, on_server(kMember)}}, true, 2},
    {"member joined in the middle", {MemberJoined{2001, profile_of("neu")}}, true, 1},
    {"member joined at the end", {MemberJoined{9000, profile_of("neu")}}, true, 1},
    {"member left", {MemberLeft{2002}}, true, 1},
    {"conversation created and left", {ConversationCreated{kPlain, Conversation{50, {kPlain, 2000}, std::nullopt, 0}},
                                       ConversationLeft{50, kPlain}}, true, 0},
    {"profile updated", {ProfileUpdated{2000, profile_of("anders")}}, true, 0},
    {"channel overrides updated", {ChannelOverridesUpdated{30, {}}}, false, 0},
    {"channel created", {ChannelCreated{34, 20, "neu", ChannelKind::text, {}}}, false, 0},
    {"category overrides updated", {CategoryOverridesUpdated{21, {}}}, false, 0},
    {"role updated", {RoleUpdated{Role{kMod, "mod", std::nullopt, 2, Permissions::none(), std::nullopt}}}, false, 0},
    {"role deleted that one member held", {RoleDeleted{kAdminRole}}, false, 1},
    {"owner set directly", {}, false, 0, [](Community& c) { c.server.owner = kPlain; }},
};

// Names the case in gtest output.
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class AccessSharing : public ::testing::TestWithParam<ShareCase> {};

// A snapshot made after a change copies only what the change touched, and judges exactly as one
// made from nothing.
TEST_P(AccessSharing, SharesEveryUnchangedPart) {
    const auto& c = GetParam();
    Community community = large_world();
    const auto before = Access::of(community);
    // At least five parts, so changes at far-apart ids land in different parts.
    ASSERT_GE(before->parts(), 5u);
    Access::Changes changes;
    for (const Event& event : c.events) {
        community.apply(event);
        changes.note(event);
    }
    // The direct write is not noted in changes, yet the new snapshot must still see it.
    if (c.direct) c.direct(community);
    const auto after = Access::of(community, *before, changes);

    EXPECT_EQ(after->shares_structure(*before), c.structure_shared);
    // Every part except the copied ones must be shared with the earlier snapshot.
    EXPECT_EQ(after->shared_parts(*before), after->parts() - c.parts_copied);
    std::vector<UserId> users = kUsers;
    // Adds the ids the cases touch, so joined, left and reassigned members are judged too.
    users.insert(users.end(), {1000, 2000, 2001, 2002, 2004, 3998, 9000});
    std::vector<Id> ids = kIds;
    ids.push_back(34);
    expect_judges_as(*after, community, users, ids);
}

INSTANTIATE_TEST_SUITE_P(Changes, AccessSharing, ::testing::ValuesIn(kShareCases), [](const auto& info) {
    // Test names replace every non-alphanumeric character with '_', e.g. "member left" becomes
    // "member_left".
    std::string name{info.param.name};
    for (auto& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

// A chain of snapshots through ranges that grow past a part's size, empty and fill again.
TEST(Access, ChainsThroughSplitAndEmptiedRanges) {
    Community c = large_world();
    auto access = Access::of(c);
    std::vector<UserId> users = kUsers;
    auto step = [&](const std::vector<Event>& events) {
        Access::Changes changes;
        for (const Event& event : events) {
            c.apply(event);
            changes.note(event);
        }
        access = Access::of(c, *access, changes);
        expect_judges_as(*access, c, users, kIds);
    };
    std::vector<Event> joins;
    // Five hundred odd ids from 2001 to 2999 join and then receive kMod, doubling the members
    // between 2000 and 3000.
    for (UserId user = 2001; user < 3001; user += 2) joins.push_back(MemberJoined{user, profile_of("neu")});
    for (UserId user = 2001; user < 3001; user += 2) joins.push_back(RoleAssigned{user, on_server(kMod)});
    const auto parts = access->parts();
    step(joins);
    EXPECT_GT(access->parts(), parts) << "a range grown past twice a part's size is split";
    std::vector<Event> leaves;
    // Removes ids 1000 to 1999, of which only the even ones were members, emptying that range.
    for (UserId user = 1000; user < 2000; ++user) leaves.push_back(MemberLeft{user});
    step(leaves);
    // Refills the emptied range with one member who also gets the admin role.
    step({MemberJoined{1500, profile_of("zurück")}, RoleAssigned{1500, on_server(kAdminRole)}});
    users.insert(users.end(), {1000, 1500, 1998, 2001, 2003, 2999, 3000, 3998});
    expect_judges_as(*access, c, users, kIds);
    // A snapshot made from nothing must agree as well as the chained one.
    expect_judges_as(*Access::of(c), c, users, kIds);
}

}  // namespace
}  // namespace corvane::core
