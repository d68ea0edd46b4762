#include "core/src/access.hpp"

#include <algorithm>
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
    c.server.category_overrides[21] = {deny_for(OverrideTarget::member(kDenied), Permissions::VIEW_CHANNEL),
                                       deny_for(OverrideTarget::everyone(), Permissions::VIEW_CHANNEL)};
    c.server.category_overrides[22] = {deny_for(OverrideTarget::everyone(), Permissions::VIEW_CHANNEL),
                                       allow_for(OverrideTarget::role(kMember), Permissions::VIEW_CHANNEL)};
    add_channel(c, 30, 20, 0, ChannelKind::text, {deny_for(OverrideTarget::member(kDenied), Permissions::VIEW_CHANNEL)});
    add_channel(c, 31, 21);
    add_channel(c, 32, std::nullopt, 0, ChannelKind::text,
                {deny_for(OverrideTarget::everyone(), Permissions::VIEW_CHANNEL),
                 allow_for(OverrideTarget::role(kMod), Permissions::VIEW_CHANNEL)});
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
            EXPECT_EQ(access.channel_permissions(user, id), c.channel_permissions(user, id));
            EXPECT_EQ(access.can_view_category(user, id), c.can_view_category(user, id));
            auto conversation = c.conversations.find(id);
            EXPECT_EQ(access.is_participant(id, user),
                      conversation != c.conversations.end() &&
                          std::ranges::find(conversation->second.members, user) != conversation->second.members.end());
        }
        std::set<Id> channels;
        for (const auto& [id, channel] : c.channels) {
            if (c.channel_permissions(user, id).contains(Permissions::VIEW_CHANNEL)) channels.insert(id);
        }
        for (const auto& [id, conversation] : c.conversations) {
            if (std::ranges::find(conversation.members, user) != conversation.members.end()) channels.insert(id);
        }
        std::set<CategoryId> categories;
        for (const auto& [id, category] : c.categories) {
            if (c.can_view_category(user, id)) categories.insert(id);
        }
        EXPECT_EQ(access.visible_channels(user), channels);
        EXPECT_EQ(access.visible_categories(user), categories);
    }
}

TEST(Access, JudgesAsTheCommunityItWasMadeOf) {
    const Community c = world();
    auto access = Access::of(c);
    expect_judges_as(*access, c, kUsers, kIds);
    // Nothing it holds follows the community afterwards.
    Community later = c;
    later.apply(RoleUnassigned{kDenied, on_server(kMember)});
    later.apply(ChannelOverridesUpdated{30, {}});
    later.apply(ConversationLeft{40, kScoped});
    expect_judges_as(*access, c, kUsers, kIds);
    expect_judges_as(*Access::of(later, access.get()), later, kUsers, kIds);
}

// Thousands of members and conversations: a new snapshot copies only the ranges that changed,
// and judges exactly as one made from nothing.
TEST(Access, SharesWhatDidNotChange) {
    Community c = world();
    std::vector<UserId> users = kUsers;
    std::vector<Id> ids = kIds;
    for (UserId user = 1000; user < 4000; user += 2) {
        add_member(c, user, {on_server(user % 3 == 0 ? kMod : kMember)});
        if (user % 10 == 0) add_conversation(c, user + 1, {user, kPlain});
    }
    auto first = Access::of(c);
    auto same = Access::of(c, first.get());
    EXPECT_EQ(same->shared_parts(*first), first->shared_parts(*first));

    // A changed member, one new in the middle, a range emptied, a conversation gone, one new at the end.
    const UserId changed = 2000;
    c.apply(RoleAssigned{changed, on_server(kAdminRole)});
    add_member(c, 2001, {on_server(kMember)});
    for (UserId user = 3000; user < 3600; user += 2) c.remove_member(user);
    c.apply(ConversationLeft{1011, 1010});
    c.apply(ConversationLeft{1011, kPlain});
    add_member(c, 5000);
    add_conversation(c, 5001, {5000, kPlain});
    users.insert(users.end(), {changed, 2001, 2002, 3000, 3598, 3600, 3998, 5000, 5002, 1010});
    ids.insert(ids.end(), {1011, 1021, 2011, 3991, 5001});

    auto next = Access::of(c, first.get());
    expect_judges_as(*next, c, users, ids);
    EXPECT_GE(next->shared_parts(*first), 2u);  // the ranges nothing touched
    EXPECT_LT(next->shared_parts(*first), first->shared_parts(*first));
    // A chain of snapshots keeps working on ranges that were split, emptied or dropped.
    for (UserId user = 3000; user < 3600; user += 2) add_member(c, user, {on_server(kMod)});
    c.apply(RoleUnassigned{changed, on_server(kAdminRole)});
    auto third = Access::of(c, next.get());
    expect_judges_as(*third, c, users, ids);
}

}  // namespace
}  // namespace corvane::core
