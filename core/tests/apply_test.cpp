/*
 * Tests how Community::apply folds each event kind into a community's state, along with the
 * seeded() and empty() constructors and the channel listing helpers. Each test builds a small
 * state with the fixture helpers or by writing fields directly, applies events, and then checks
 * the change itself and its cascades into assignments, overrides, voice states, attachments,
 * invites, conversations and the moderation log. A common rule runs through the tests. An event
 * that names a missing record leaves that record alone, but id-keyed sweeps of dependent data
 * still run. New positions stop at kMaxPosition instead of wrapping. The last tests apply a
 * default event of every variant index, which shows that apply never fails.
 */
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "core/tests/community_fixture.hpp"

namespace corvane::core {
namespace {

using namespace corvane::core::testing;
using P = Permissions;

// Positions of the channels directly under `parent`, in listing order, with ids.
std::vector<std::pair<ChannelId, Position>> layout(const Community& c, std::optional<CategoryId> parent) {
    std::vector<std::pair<ChannelId, Position>> out;
    // channels_under returns the channels in listing order, so comparing these pairs checks both
    // the stored positions and the ordering in one assertion.
    for (const ChannelInfo& ch : c.channels_under(parent)) out.emplace_back(ch.id, ch.position);
    return out;
}

TEST(Seed, BuildsTheStartingStructure) {
    // The five ids are used in this order: role, text category, voice category, text channel,
    // voice channel. UsesTheIdsItIsGiven confirms the mapping with 11 to 15.
    const Community c = Community::seeded("Testgemeinde", JoinPolicy::open, {1, 2, 3, 4, 5});

    EXPECT_EQ(c.name, "Testgemeinde");
    // The owner is not taken from the id list and stays 0.
    EXPECT_EQ(c.server.owner, 0u);
    ASSERT_EQ(c.server.roles.size(), 1u);
    // The raw mask and the flag union on the next assertion must agree, so a change to either the
    // seeded mask or the flag values fails one of the two checks.
    EXPECT_EQ(c.server.roles.at(1), (Role{1, "Mitglied", std::nullopt, 0, P{0x30003f}, std::nullopt}));
    EXPECT_EQ(c.server.roles.at(1).permissions,
              P::VIEW_CHANNEL | P::READ_HISTORY | P::SEND_MESSAGES | P::ADD_REACTIONS | P::JOIN_VOICE |
                  P::SPEAK | P::STREAM | P::VIDEO);
    ASSERT_EQ(c.categories.size(), 2u);
    // The categories take positions 0 and 1, so the text category lists before the voice one. Each
    // channel is at position 0 within its own category.
    EXPECT_EQ(c.categories.at(2), (Category{2, "Textkanäle", 0}));
    EXPECT_EQ(c.categories.at(3), (Category{3, "Sprachkanäle", 1}));
    ASSERT_EQ(c.channels.size(), 2u);
    const ChannelInfo& text = c.channels.at(4);
    EXPECT_EQ(text.category, std::optional<CategoryId>{2});
    EXPECT_EQ(text.name, "allgemein");
    EXPECT_EQ(text.kind, ChannelKind::text);
    EXPECT_EQ(text.position, 0u);
    EXPECT_TRUE(text.overrides.empty());
    const ChannelInfo& voice = c.channels.at(5);
    EXPECT_EQ(voice.category, std::optional<CategoryId>{3});
    EXPECT_EQ(voice.name, "Lobby");
    EXPECT_EQ(voice.kind, ChannelKind::voice);
    EXPECT_EQ(voice.position, 0u);
    EXPECT_EQ(c.default_role, std::optional<RoleId>{1});
    EXPECT_EQ(c.settings.join_policy, JoinPolicy::open);

    // Everything else stays at the defaults of an empty community.
    Community rest = c;
    rest.server.roles.clear();
    rest.categories.clear();
    rest.channels.clear();
    rest.default_role.reset();
    rest.settings.join_policy = JoinPolicy::invite;
    EXPECT_EQ(rest, Community::empty("Testgemeinde"));
    // These limits are inherited from the empty community, and here they are pinned to literal
    // values.
    EXPECT_EQ(c.settings.upload.max_file_size, 26214400u);
    EXPECT_EQ(c.settings.max_emojis, 200u);
}

TEST(Seed, UsesTheIdsItIsGiven) {
    // The ids are stored exactly as given and are not renumbered.
    const Community c = Community::seeded("x", JoinPolicy::invite, {11, 12, 13, 14, 15});
    EXPECT_TRUE(c.server.roles.contains(11));
    EXPECT_EQ(c.channels.at(14).category, std::optional<CategoryId>{12});
    EXPECT_EQ(c.channels.at(15).category, std::optional<CategoryId>{13});
    EXPECT_EQ(c.default_role, std::optional<RoleId>{11});
}

TEST(ApplyMembers, JoinReplacesProfileUpdatesAndLeaveCascades) {
    Community c;
    // The member starts server-muted and holds a server assignment. MemberJoined replaces the
    // whole MemberInfo, so the check below expects no assignments and both moderation flags false.
    add_member(c, 1, {on_server(5)}).server_muted = true;
    c.apply(MemberJoined{1, profile_of("neu")});
    EXPECT_EQ(c.members.at(1), (MemberInfo{{1, {}}, profile_of("neu"), false, false}));

    Profile p = profile_of("anders");
    p.display_name = "Anders";
    p.avatar = 9;
    c.apply(ProfileUpdated{1, p});
    EXPECT_EQ(c.members.at(1).profile, p);
    // ProfileUpdated for an unknown user does not create a member.
    c.apply(ProfileUpdated{2, p});  // not a member: nothing
    EXPECT_FALSE(c.members.contains(2));

    add_member(c, 2);
    c.voice_states[1] = VoiceState{7};
    add_conversation(c, 40, {1});
    // User 1 appears twice in this list, and the removal drops every occurrence, leaving {2}.
    add_conversation(c, 41, {1, 2, 1});
    add_conversation(c, 42, {});  // already empty: swept by any removal
    // MemberLeft removes the member and its voice state and takes the user out of every
    // conversation. Any conversation left empty is erased, so 40 goes because it becomes empty and
    // 42 goes because it was empty already.
    c.apply(MemberLeft{1});
    EXPECT_FALSE(c.members.contains(1));
    EXPECT_FALSE(c.voice_states.contains(1));
    EXPECT_FALSE(c.conversations.contains(40));
    EXPECT_EQ(c.conversations.at(41).members, (std::vector<UserId>{2}));
    EXPECT_FALSE(c.conversations.contains(42));

    // Removing member 2 runs the same cascade: conversation 41 loses its last participant and is
    // erased.
    c.apply(BotRemoved{3, 2});
    EXPECT_TRUE(c.members.empty());
    EXPECT_TRUE(c.conversations.empty());
}

TEST(ApplyRoles, CreateUpdateReorderAssign) {
    Community c;
    Role r{1, "a", Color{1, 2, 3}, 4, P{0x5}, 77};
    c.apply(RoleCreated{r});
    EXPECT_EQ(c.server.roles.at(1), r);
    r.name = "b";
    r.color.reset();
    // RoleUpdated replaces the stored role wholesale, so the reset color is stored as no color.
    c.apply(RoleUpdated{r});
    EXPECT_EQ(c.server.roles.at(1), r);

    add_role(c, 2, P{}, 9);
    add_role(c, 3, P{}, 8);
    // Entries apply in sequence, so role 1 is set first to 0 and then to 6. The unknown id 404 is
    // skipped and not created, and role 3 is not listed, so it keeps position 8.
    c.apply(RolesReordered{{{1, 0}, {2, 1}, {404, 5}, {1, 6}}});
    EXPECT_EQ(c.server.roles.at(1).position, 6u);  // listed twice: the last wins
    EXPECT_EQ(c.server.roles.at(2).position, 1u);
    EXPECT_EQ(c.server.roles.at(3).position, 8u);  // not listed
    EXPECT_FALSE(c.server.roles.contains(404));

    add_member(c, 10);
    // Assignments append in event order. Only an exact duplicate, meaning the same role and the
    // same scope, is skipped.
    c.apply(RoleAssigned{10, on_server(1)});
    c.apply(RoleAssigned{10, in_channel(1, 30)});
    c.apply(RoleAssigned{10, on_server(1)});    // equal: not added twice
    // The role is not checked for existence before the assignment is stored.
    c.apply(RoleAssigned{10, on_server(404)});  // unknown role: stored all the same
    c.apply(RoleAssigned{11, on_server(1)});    // not a member: nothing
    EXPECT_EQ(c.members.at(10).assignments,
              (std::vector<RoleAssignment>{on_server(1), in_channel(1, 30), on_server(404)}));
    EXPECT_FALSE(c.members.contains(11));

    c.apply(RoleUnassigned{10, on_server(1)});
    EXPECT_EQ(c.members.at(10).assignments, (std::vector<RoleAssignment>{in_channel(1, 30), on_server(404)}));
    // Unassignment matches role and scope exactly, so a different channel scope removes nothing.
    c.apply(RoleUnassigned{10, in_channel(1, 31)});  // same role, other scope: stays
    EXPECT_EQ(c.members.at(10).assignments.size(), 2u);
}

TEST(ApplyRoles, DeletionCascadesInOrder) {
    Community c;
    add_role(c, 1, P{0x1});
    add_role(c, 2, P{0x2});
    add_category(c, 20);
    add_channel(c, 30, 20, 0, ChannelKind::text,
                {allow_for(OverrideTarget::role(1), P{1}), allow_for(OverrideTarget::role(2), P{2}),
                 allow_for(OverrideTarget::member(1), P{4})});
    c.server.category_overrides[20] = {deny_for(OverrideTarget::role(1), P{1})};
    c.server.category_overrides[21] = {deny_for(OverrideTarget::role(1), P{1}),
                                       deny_for(OverrideTarget::everyone(), P{2})};
    // Role 1 is assigned in server, category and channel scopes. Deletion must remove all three
    // and keep the role 2 assignment.
    add_member(c, 10, {on_server(1), in_channel(2, 30), in_category(1, 20), in_channel(1, 30)});
    c.default_role = 1;
    // The last Invite field is the role the invite grants. Invite 5 grants the role about to be
    // deleted, and invite 6 grants another role.
    c.invites[5] = Invite{5, "abcd", 10, 0, std::nullopt, std::nullopt, 0, 1};
    c.invites[6] = Invite{6, "efgh", 10, 0, std::nullopt, std::nullopt, 0, 2};

    // RoleDeleted removes the role and then strips it from assignments in every scope, from
    // channel overrides and category overrides (including key 21, which is not a category), from
    // default_role and from invite roles. The member-targeted override with the same number 1
    // stays, because the target kind must match.
    c.apply(RoleDeleted{1});
    EXPECT_FALSE(c.server.roles.contains(1));
    EXPECT_EQ(c.members.at(10).assignments, (std::vector<RoleAssignment>{in_channel(2, 30)}));
    EXPECT_EQ(c.channels.at(30).overrides,
              (std::vector<Override>{allow_for(OverrideTarget::role(2), P{2}),
                                     allow_for(OverrideTarget::member(1), P{4})}));
    // An emptied list stays as an empty entry.
    ASSERT_TRUE(c.server.category_overrides.contains(20));
    EXPECT_TRUE(c.server.category_overrides.at(20).empty());
    EXPECT_EQ(c.server.category_overrides.at(21).size(), 1u);
    EXPECT_EQ(c.default_role, std::nullopt);
    EXPECT_EQ(c.invites.at(5).role, std::nullopt);
    EXPECT_EQ(c.invites.at(6).role, std::optional<RoleId>{2});

    // The later steps run even for a role that no longer exists.
    c.members.at(10).assignments.push_back(on_server(1));
    c.default_role = 1;
    c.apply(RoleDeleted{1});
    EXPECT_EQ(c.members.at(10).assignments, (std::vector<RoleAssignment>{in_channel(2, 30)}));
    EXPECT_EQ(c.default_role, std::nullopt);
}

TEST(ApplyPositions, NewCategoriesAndChannelsGoLastAndSaturate) {
    Community c;
    c.apply(CategoryCreated{1, "a"});
    EXPECT_EQ(c.categories.at(1), (Category{1, "a", 0}));
    c.categories.at(1).position = 4;
    add_category(c, 2, 0);
    c.apply(CategoryCreated{3, "c"});
    // A new category goes one past the largest existing position: with positions 4 and 0, it gets
    // 4 + 1 = 5.
    EXPECT_EQ(c.categories.at(3).position, 5u);
    c.categories.at(3).position = kMaxPosition;
    c.apply(CategoryCreated{4, "d"});
    // Once the largest position is kMaxPosition, the next category gets kMaxPosition as well
    // instead of overflowing.
    EXPECT_EQ(c.categories.at(4).position, kMaxPosition);

    // Other parents do not count.
    add_channel(c, 10, std::nullopt, 7);
    add_channel(c, 11, 2, 3);
    // Category 1 has no channels, so the next position under it is 0 even though other parents
    // hold channels at 7 and 3.
    c.apply(ChannelCreated{12, 1, "x", ChannelKind::voice, {allow_for(OverrideTarget::everyone(), P{1})}});
    const ChannelInfo& created = c.channels.at(12);
    EXPECT_EQ(created.position, 0u);
    EXPECT_EQ(created.category, std::optional<CategoryId>{1});
    EXPECT_EQ(created.kind, ChannelKind::voice);
    EXPECT_EQ(created.name, "x");
    EXPECT_EQ(created.overrides.size(), 1u);
    c.apply(ChannelCreated{13, std::nullopt, "y", ChannelKind::text, {}});
    // The only top-level channel is at 7, so the new top-level channel gets 8.
    EXPECT_EQ(c.channels.at(13).position, 8u);
    c.channels.at(13).position = kMaxPosition;
    c.apply(ChannelCreated{14, std::nullopt, "z", ChannelKind::text, {}});
    EXPECT_EQ(c.channels.at(14).position, kMaxPosition);
    // next_channel_position with no siblings returns 0, whether or not the parent exists.
    EXPECT_EQ(c.next_channel_position(404), 0u);  // parent need not exist
    // ChannelCreated does not check that the category exists.
    c.apply(ChannelCreated{15, 404, "w", ChannelKind::text, {}});
    EXPECT_EQ(c.channels.at(15).category, std::optional<CategoryId>{404});
}

TEST(ApplyChannels, UpdateKeepsOrMovesPosition) {
    Community c;
    add_category(c, 1);
    add_category(c, 2);
    add_channel(c, 10, 1, 5);
    add_channel(c, 20, 2, 0);
    add_channel(c, 21, 2, 1);
    add_channel(c, 22, 2, 2);

    // When the category stays the same, the channel keeps its position.
    c.apply(ChannelUpdated{10, 1, "umbenannt"});
    EXPECT_EQ(c.channels.at(10).position, 5u);
    EXPECT_EQ(c.channels.at(10).name, "umbenannt");

    // Moving to category 2, whose channels sit at 0, 1 and 2, appends the channel at 3.
    c.apply(ChannelUpdated{10, 2, "verschoben"});
    EXPECT_EQ(c.channels.at(10).category, std::optional<CategoryId>{2});
    EXPECT_EQ(c.channels.at(10).position, 3u);
    EXPECT_EQ(c.channels.at(10).name, "verschoben");

    // At top level there are no other channels, so the moved channel gets 0.
    c.apply(ChannelUpdated{10, std::nullopt, "oben"});
    EXPECT_EQ(c.channels.at(10).category, std::nullopt);
    EXPECT_EQ(c.channels.at(10).position, 0u);

    // An update of an unknown channel creates nothing.
    c.apply(ChannelUpdated{99, 2, "nichts"});
    EXPECT_FALSE(c.channels.contains(99));

    const std::vector<Override> list{deny_for(OverrideTarget::everyone(), P{1})};
    c.apply(ChannelOverridesUpdated{20, list});
    EXPECT_EQ(c.channels.at(20).overrides, list);
    c.apply(ChannelOverridesUpdated{99, list});
    EXPECT_FALSE(c.channels.contains(99));
}

TEST(ApplyChannels, CategoryOverridesSetOnlyForKnownCategoriesAndClearAlways) {
    Community c;
    add_category(c, 1);
    const std::vector<Override> list{allow_for(OverrideTarget::everyone(), P{4})};
    // A non-empty list is stored only when the category exists, so category 2 gets no entry.
    c.apply(CategoryOverridesUpdated{1, list});
    EXPECT_EQ(c.server.category_overrides.at(1), list);
    c.apply(CategoryOverridesUpdated{2, list});
    EXPECT_FALSE(c.server.category_overrides.contains(2));
    c.server.category_overrides[2] = list;  // a stale entry of an unknown category
    // An empty list erases the entry whether or not the category exists, which clears stale
    // entries too.
    c.apply(CategoryOverridesUpdated{2, {}});
    EXPECT_FALSE(c.server.category_overrides.contains(2));
    c.apply(CategoryOverridesUpdated{1, {}});
    // Clearing the known category also erases its entry instead of keeping an empty list, unlike
    // role deletion, which leaves empty lists in place.
    EXPECT_TRUE(c.server.category_overrides.empty());
}

TEST(ApplyChannels, DeletionCascadesInOrder) {
    Community c;
    add_channel(c, 30, std::nullopt, 0, ChannelKind::voice);
    add_channel(c, 31, std::nullopt, 1, ChannelKind::voice);
    c.settings.default_channel = 30;
    c.voice_states[1] = VoiceState{30};
    c.voice_states[2] = VoiceState{31};
    // The attachment index maps a file id to the channel and message that carry it.
    c.attachments[100] = {30, 500};
    c.attachments[101] = {31, 501};
    add_member(c, 1, {in_channel(5, 30), on_server(5), in_channel(5, 31), in_category(5, 30)});

    // ChannelDeleted clears the default channel if it matches and removes the voice states and
    // attachment entries in that channel. It also drops channel-scope assignments naming it.
    c.apply(ChannelDeleted{30});
    EXPECT_FALSE(c.channels.contains(30));
    EXPECT_EQ(c.settings.default_channel, std::nullopt);
    EXPECT_FALSE(c.voice_states.contains(1));
    EXPECT_TRUE(c.voice_states.contains(2));
    EXPECT_FALSE(c.attachments.contains(100));
    EXPECT_TRUE(c.attachments.contains(101));
    // Only channel scope 30 goes; a category with the same number is another thing.
    EXPECT_EQ(c.members.at(1).assignments,
              (std::vector<RoleAssignment>{on_server(5), in_channel(5, 31), in_category(5, 30)}));

    // An unknown channel still sweeps what names it.
    c.voice_states[3] = VoiceState{77};
    c.settings.default_channel = 31;
    // The sweeps run for an unknown channel id too. default_channel is cleared only when it equals
    // the deleted id, so 31 survives.
    c.apply(ChannelDeleted{77});
    EXPECT_FALSE(c.voice_states.contains(3));
    EXPECT_EQ(c.settings.default_channel, std::optional<ChannelId>{31});
}

TEST(ApplyCategories, DeletionMovesChannelsBehindTopLevel) {
    Community c;
    add_category(c, 1);
    add_category(c, 2);
    for (ChannelId id = 10; id < 15; ++id) add_channel(c, id, std::nullopt, static_cast<Position>(id - 10));
    add_channel(c, 21, 1, 1);
    add_channel(c, 20, 1, 0);
    // 20 and 22 share position 0, so the lower id lists first and 21 at position 1 follows both.
    add_channel(c, 22, 1, 0);  // ties with 20: id decides
    add_channel(c, 30, 2, 0);
    c.server.category_overrides[1] = {allow_for(OverrideTarget::everyone(), P{1})};
    // in_channel(9, 1) is a channel scope, so deleting category 1 must leave it.
    add_member(c, 5, {in_category(9, 1), in_category(9, 2), on_server(9), in_channel(9, 1)});

    // Deleting the category moves its channels to top level behind the existing ones. They are
    // ordered by old position and then id, and numbered from the top-level maximum plus one: 4 + 1
    // = 5 for 20, then 6 for 22 and 7 for 21.
    c.apply(CategoryDeleted{8, 1});
    EXPECT_FALSE(c.categories.contains(1));
    EXPECT_FALSE(c.server.category_overrides.contains(1));
    EXPECT_EQ(layout(c, std::nullopt), (std::vector<std::pair<ChannelId, Position>>{
                                           {10, 0}, {11, 1}, {12, 2}, {13, 3}, {14, 4}, {20, 5}, {22, 6}, {21, 7}}));
    EXPECT_EQ(layout(c, 2), (std::vector<std::pair<ChannelId, Position>>{{30, 0}}));
    EXPECT_EQ(c.members.at(5).assignments,
              (std::vector<RoleAssignment>{in_category(9, 2), on_server(9), in_channel(9, 1)}));

    // Unknown category: channels that still name it stay; overrides and
    // assignments of it go all the same.
    add_channel(c, 40, 77, 0);
    c.server.category_overrides[77] = {};
    c.members.at(5).assignments.push_back(in_category(9, 77));
    // For an unknown category, no channel moves. Its override entry and the in_category(9, 77)
    // assignment are removed all the same, which leaves three assignments.
    c.apply(CategoryDeleted{8, 77});
    EXPECT_EQ(c.channels.at(40).category, std::optional<CategoryId>{77});
    EXPECT_FALSE(c.server.category_overrides.contains(77));
    EXPECT_EQ(c.members.at(5).assignments.size(), 3u);
}

TEST(ApplyCategories, DeletionSaturatesPositions) {
    Community c;
    add_category(c, 1);
    add_channel(c, 10, std::nullopt, kMaxPosition - 1);
    add_channel(c, 20, 1, 0);
    add_channel(c, 21, 1, 1);
    add_channel(c, 22, 1, 2);
    // The top-level maximum is kMaxPosition - 1, so the first moved channel gets kMaxPosition and
    // the rest saturate there too. That leaves all three channels tied.
    c.apply(CategoryDeleted{0, 1});
    EXPECT_EQ(c.channels.at(20).position, kMaxPosition);
    EXPECT_EQ(c.channels.at(21).position, kMaxPosition);
    EXPECT_EQ(c.channels.at(22).position, kMaxPosition);
    EXPECT_EQ(c.channels.at(22).category, std::nullopt);
}

TEST(ApplyCategories, RenameAndReorder) {
    Community c;
    add_category(c, 3, 9);
    add_category(c, 7, 9);
    add_category(c, 8, 4);
    // CategoryUpdated renames a known category. The update naming 99 creates nothing.
    c.apply(CategoryUpdated{1, 3, "neu"});
    c.apply(CategoryUpdated{1, 99, "nichts"});
    EXPECT_EQ(c.categories.at(3).name, "neu");
    EXPECT_FALSE(c.categories.contains(99));

    // Each listed category gets its index in the list: 7 gets 0 and 3 gets 2. Index 1 belongs to
    // the unknown 99 and is not reused.
    c.apply(CategoriesReordered{1, {7, 99, 3}});
    EXPECT_EQ(c.categories.at(7).position, 0u);
    EXPECT_EQ(c.categories.at(3).position, 2u);
    EXPECT_EQ(c.categories.at(8).position, 4u);  // not listed
    // 7 appears at indices 0 and 2, and the later one wins.
    c.apply(CategoriesReordered{1, {7, 3, 7}});
    EXPECT_EQ(c.categories.at(7).position, 2u);  // last index wins
}

TEST(ApplyChannels, ReorderMovesUnderParentOrNothing) {
    Community c;
    add_category(c, 1);
    add_channel(c, 10, std::nullopt, 4);
    add_channel(c, 11, 1, 8);
    add_channel(c, 12, 1, 9);

    const Community before = c;
    // Because the target parent 404 is not a category, the whole reorder is ignored and the state
    // is unchanged.
    c.apply(ChannelsReordered{1, 404, {10, 11}});
    EXPECT_EQ(c, before);

    // Listed channels move under the target parent and take their list index: 11 leaves category 1
    // for 0 and 10 gets 2. 99 is skipped.
    c.apply(ChannelsReordered{1, std::nullopt, {11, 99, 10}});
    EXPECT_EQ(c.channels.at(11).category, std::nullopt);
    EXPECT_EQ(c.channels.at(11).position, 0u);
    EXPECT_EQ(c.channels.at(10).position, 2u);
    EXPECT_EQ(c.channels.at(12).position, 9u);  // left behind, keeps its place

    // 10 is listed at indices 0 and 2 and ends at 2, and 12 takes index 1.
    c.apply(ChannelsReordered{1, 1, {10, 12, 10}});
    EXPECT_EQ(c.channels.at(10).category, std::optional<CategoryId>{1});
    EXPECT_EQ(c.channels.at(10).position, 2u);
    EXPECT_EQ(c.channels.at(12).position, 1u);
}

TEST(ApplyMessages, AttachmentIndexPointsAtNewestMessage) {
    Community c;
    const Attachment a{100, "a.png", "image/png", 10};
    const Attachment b{101, "b.txt", "text/plain", 20};
    // Every attachment of a new message is indexed to that message. A later message carrying file
    // 101 repoints the entry, while file 100 keeps its first reference.
    c.apply(MessageCreated{500, 30, 1, Plaintext{"hallo"}, {a, b}, 1000, {}, false});
    EXPECT_EQ(c.attachments.at(100), (AttachmentRef{30, 500}));
    EXPECT_EQ(c.attachments.at(101), (AttachmentRef{30, 500}));
    c.apply(MessageCreated{501, 31, 1, Plaintext{""}, {b}, 1001, {}, false});
    EXPECT_EQ(c.attachments.at(100), (AttachmentRef{30, 500}));
    EXPECT_EQ(c.attachments.at(101), (AttachmentRef{31, 501}));

    const Community before = c;
    // A message without attachments and both reaction events leave the community state unchanged.
    c.apply(MessageCreated{502, 31, 1, Plaintext{"x"}, {}, 1002, {2}, true});
    c.apply(ReactionAdded{500, 30, 1, EmojiKey::unicode("👍")});
    c.apply(ReactionRemoved{500, 30, 1, EmojiKey::custom(3)});
    EXPECT_EQ(c, before);
}

TEST(ApplyVoice, JoinMoveLeaveAndServerModeration) {
    Community c;
    // VoiceStateChanged stores the state without checking membership.
    c.apply(VoiceStateChanged{9, 5, true, false, true, false});  // no member needed
    EXPECT_EQ(c.voice_states.at(9), (VoiceState{5, true, false, true, false}));
    c.apply(VoiceStateChanged{9, 6, false, true, false, true});
    EXPECT_EQ(c.voice_states.at(9), (VoiceState{6, false, true, false, true}));
    // A state with no channel removes the entry, whatever the flags say.
    c.apply(VoiceStateChanged{9, std::nullopt, true, true, true, true});
    EXPECT_TRUE(c.voice_states.empty());

    add_member(c, 1);
    // Both flags are overwritten from the event. An event naming a non-member does nothing.
    c.apply(MemberVoiceModerated{2, 1, true, false});
    EXPECT_TRUE(c.members.at(1).server_muted);
    EXPECT_FALSE(c.members.at(1).server_deafened);
    c.apply(MemberVoiceModerated{2, 1, false, true});
    EXPECT_FALSE(c.members.at(1).server_muted);
    EXPECT_TRUE(c.members.at(1).server_deafened);
    c.apply(MemberVoiceModerated{2, 3, true, true});
    EXPECT_FALSE(c.members.contains(3));
}

TEST(ApplyServer, SettingsAndInvites) {
    Community c = Community::empty("alt");
    ServerSettings s;
    s.description = "Beschreibung";
    s.icon = 3;
    s.has_password = true;
    s.max_emojis = 5;
    s.sounds[SoundEvent::mention] = 4;
    // ServerUpdated replaces the name and the whole settings value.
    c.apply(ServerUpdated{1, "neu", s});
    EXPECT_EQ(c.name, "neu");
    EXPECT_EQ(c.settings, s);

    const Invite invite{7, "AbCd", 1, 100, 200, 3, 0, 2};
    c.apply(InviteCreated{1, invite});
    EXPECT_EQ(c.invites.at(7), invite);
    // A use increments the count of a known invite, and the use of the unknown invite 8 is
    // ignored.
    c.apply(InviteUsed{2, 7, 1});
    c.apply(InviteUsed{2, 8, 1});
    EXPECT_EQ(c.invites.at(7).uses, 1u);
    c.invites.at(7).uses = 4294967295u;
    // At this ceiling a further use leaves the count unchanged instead of wrapping to zero.
    c.apply(InviteUsed{2, 7, 1});
    EXPECT_EQ(c.invites.at(7).uses, 4294967295u);
    c.apply(InviteRevoked{1, 7, 1});
    // Revoking an invite that is already gone is a no-op.
    c.apply(InviteRevoked{1, 7, 1});
    EXPECT_TRUE(c.invites.empty());
}

TEST(ApplyServer, SoundsIterateInDeclaredOrder) {
    ServerSettings s;
    s.sounds[SoundEvent::mention] = 1;
    s.sounds[SoundEvent::kick] = 2;
    s.sounds[SoundEvent::voice_join] = 3;
    s.sounds[SoundEvent::connected] = 4;
    std::vector<SoundEvent> order;
    // sounds is a std::map keyed by SoundEvent, so iteration follows enum value order and not
    // insertion order.
    for (const auto& [event, file] : s.sounds) order.push_back(event);
    EXPECT_EQ(order, (std::vector<SoundEvent>{SoundEvent::voice_join, SoundEvent::connected, SoundEvent::kick,
                                              SoundEvent::mention}));
    // kSoundEventNames is indexed by the enum value, so it must list names in the declared order.
    EXPECT_STREQ(kSoundEventNames[static_cast<int>(SoundEvent::member_join)], "member_join");
}

TEST(ApplyModeration, LoggingEventsWriteEntries) {
    Community c;
    add_member(c, 1).profile.username = "erika";
    add_member(c, 2).profile.username = "max";
    c.voice_states[1] = VoiceState{30};

    // The entry takes the username from the member's current profile. A kick of a non-member logs
    // nothing.
    c.apply(MemberKicked{9, 1, "laut", 1000});
    c.apply(MemberKicked{9, 404, "x", 1001});  // no member: nothing logged
    // Disconnect logs the same way and does not remove the voice state.
    c.apply(MemberDisconnected{9, 1, 30, 1002});
    c.apply(MemberDisconnected{9, 404, 30, 1003});
    EXPECT_TRUE(c.members.contains(1));  // a kick event alone removes nobody
    EXPECT_TRUE(c.voice_states.contains(1));

    add_conversation(c, 40, {2});
    // A ban removes the member with the usual conversation cascade and stores the Ban. A ban of a
    // non-member is still stored and logged, using the username carried in the Ban.
    c.apply(MemberBanned{9, Ban{2, "max", 9, "spam", 1004}});
    c.apply(MemberBanned{9, Ban{3, "fremd", 9, std::nullopt, 1005}});  // never a member
    EXPECT_FALSE(c.members.contains(2));
    EXPECT_FALSE(c.conversations.contains(40));
    EXPECT_EQ(c.bans.at(2), (Ban{2, "max", 9, "spam", 1004}));
    EXPECT_TRUE(c.bans.contains(3));

    // Unban logs only when a ban existed, and its username comes from the removed ban.
    c.apply(MemberUnbanned{8, 2, 1006});
    c.apply(MemberUnbanned{8, 2, 1007});  // no ban any more: nothing logged
    EXPECT_FALSE(c.bans.contains(2));

    // Entries appear in apply order. The events at 1001, 1003 and 1007 produced none.
    const std::deque<ModerationEntry> expected{
        {ModerationAction::kick, 1, "erika", 9, "laut", 1000},
        {ModerationAction::disconnect, 1, "erika", 9, std::nullopt, 1002},
        {ModerationAction::ban, 2, "max", 9, "spam", 1004},
        {ModerationAction::ban, 3, "fremd", 9, std::nullopt, 1005},
        {ModerationAction::unban, 2, "max", 8, std::nullopt, 1006},
    };
    EXPECT_EQ(c.moderation_log, expected);
}

TEST(ApplyModeration, LogKeepsNewestThousand) {
    Community c;
    for (std::uint64_t i = 0; i < kModerationLogLimit; ++i) {
        // Fill the log straight to the limit. The size assertion below pins kModerationLogLimit to
        // 1000.
        c.push_moderation_entry(ModerationEntry{ModerationAction::kick, i, "u", 0, std::nullopt, i});
    }
    ASSERT_EQ(c.moderation_log.size(), 1000u);
    EXPECT_EQ(c.moderation_log.front().created_ms, 0u);
    add_member(c, 5000).profile.username = "late";
    // One more entry drops the oldest from the front. The front now has created_ms 1, index 998
    // holds 999, and the new entry sits at the back.
    c.apply(MemberKicked{1, 5000, std::nullopt, 5000});
    ASSERT_EQ(c.moderation_log.size(), 1000u);
    EXPECT_EQ(c.moderation_log.front().created_ms, 1u);
    EXPECT_EQ(c.moderation_log[998].created_ms, 999u);
    EXPECT_EQ(c.moderation_log.back().username, "late");
}

TEST(ApplyFiles, UploadAndDeletionCascade) {
    Community c;
    const FileMeta file{3, 1, "bild.png", "image/png", 100, std::string(64, 'a'), 10};
    c.apply(FileUploaded{1, file});
    EXPECT_EQ(c.files.at(3), file);

    c.attachments[3] = {30, 500};
    c.attachments[4] = {30, 501};
    c.settings.icon = 3;
    c.settings.sounds = {{SoundEvent::voice_join, 3}, {SoundEvent::kick, 4}, {SoundEvent::mention, 3}};
    add_member(c, 1).profile.avatar = 3;
    add_member(c, 2).profile.avatar = 4;
    c.emojis[8] = Emoji{8, "katze", 3, false, 1};
    c.emojis[9] = Emoji{9, "hund", 4, true, 1};

    // FileDeleted removes file 3 and every reference to it: its attachment entry, the icon, each
    // sound mapped to it, avatars and emojis using it. References to file 4 stay.
    c.apply(FileDeleted{1, 3, 1});
    EXPECT_FALSE(c.files.contains(3));
    EXPECT_EQ(c.attachments.size(), 1u);
    EXPECT_TRUE(c.attachments.contains(4));
    EXPECT_EQ(c.settings.icon, std::nullopt);
    EXPECT_EQ(c.settings.sounds, (std::map<SoundEvent, FileId>{{SoundEvent::kick, 4}}));
    EXPECT_EQ(c.members.at(1).profile.avatar, std::nullopt);
    EXPECT_EQ(c.members.at(2).profile.avatar, std::optional<FileId>{4});
    EXPECT_FALSE(c.emojis.contains(8));
    EXPECT_TRUE(c.emojis.contains(9));
}

TEST(ApplyEmojis, CreateUpdateDelete) {
    Community c;
    Emoji e{8, "katze", 3, false, 1};
    c.apply(EmojiCreated{1, e});
    EXPECT_EQ(c.emojis.at(8), e);
    e.name = "kater";
    c.apply(EmojiUpdated{1, e});
    EXPECT_EQ(c.emojis.at(8), e);
    c.files[3] = FileMeta{3, 1, "k.png", "image/png", 1, "x", 0};
    // Deleting an emoji does not delete its image file.
    c.apply(EmojiDeleted{1, 8});
    EXPECT_TRUE(c.emojis.empty());
    EXPECT_TRUE(c.files.contains(3));  // the image file stays
}

TEST(ApplyConversations, CreateLeaveCommit) {
    Community c;
    const Conversation conv{40, {1, 2}, "Planung", 0};
    c.apply(ConversationCreated{1, conv});
    EXPECT_EQ(c.conversations.at(40), conv);

    // Leaving a conversation one is not part of changes nothing.
    c.apply(ConversationLeft{40, 3});  // not in it: nothing
    EXPECT_EQ(c.conversations.at(40), conv);
    c.apply(ConversationLeft{40, 1});
    EXPECT_EQ(c.conversations.at(40).members, (std::vector<UserId>{2}));

    c.conversations.at(40).epoch = 2;
    // The stored epoch becomes the event's epoch plus one (5 + 1 = 6), whatever value was stored
    // before. A commit for the unknown conversation 41 creates nothing.
    c.apply(ConversationCommitted{40, 2, 7, 5, {1, 2}, std::nullopt, {}});
    EXPECT_EQ(c.conversations.at(40).epoch, 6u);
    c.apply(ConversationCommitted{41, 2, 7, 5, {}, std::nullopt, {}});
    EXPECT_FALSE(c.conversations.contains(41));

    // When the last participant leaves, the conversation is erased.
    c.apply(ConversationLeft{40, 2});
    EXPECT_FALSE(c.conversations.contains(40));

    add_conversation(c, 42, {});
    c.apply(ConversationLeft{42, 9});  // an empty conversation goes whoever leaves
    EXPECT_FALSE(c.conversations.contains(42));
}

TEST(ApplyScratchCopy, LeavesTheOriginalAlone) {
    const Community live = Community::seeded("x", JoinPolicy::invite, {1, 2, 3, 4, 5});
    // Community is a value type: applying to the copy must not reach the original.
    Community scratch = live;
    scratch.apply(ConversationCreated{1, Conversation{6, {1, 2}, std::nullopt, 0}});
    EXPECT_TRUE(scratch.conversations.contains(6));
    EXPECT_FALSE(live.conversations.contains(6));
    EXPECT_NE(scratch, live);
}

// Events that name nothing that exists must still apply cleanly: apply never
// fails, it only skips the changes to missing records.
template <std::size_t... I>
void apply_each_kind(Community& c, std::index_sequence<I...>) {
    (c.apply(Event{std::in_place_index<I>}), ...);
}

TEST(ApplyAnyKind, DefaultEventsOfEveryKindApplyToAnyCommunity) {
    Community empty;
    // This applies a default-constructed event for each index from 0 to kEventKinds - 1, in index
    // order.
    apply_each_kind(empty, std::make_index_sequence<kEventKinds>{});
    Community seeded = Community::seeded("x", JoinPolicy::invite, {1, 2, 3, 4, 5});
    add_member(seeded, 9, {on_server(1)});
    apply_each_kind(seeded, std::make_index_sequence<kEventKinds>{});
    // Every default kind that creates under id 0 is followed by the kind that
    // removes it again, so only the seeded records and member 9 remain.
    EXPECT_EQ(seeded.members.size(), 1u);
    EXPECT_EQ(seeded.members.at(9).assignments, (std::vector<RoleAssignment>{on_server(1)}));
    EXPECT_EQ(seeded.server.roles.size(), 1u);
    EXPECT_EQ(seeded.categories.size(), 2u);
    EXPECT_EQ(seeded.channels.size(), 2u);
    EXPECT_TRUE(seeded.invites.empty());
    EXPECT_TRUE(seeded.files.empty());
    EXPECT_TRUE(seeded.emojis.empty());
    EXPECT_TRUE(seeded.bans.empty());
    EXPECT_TRUE(seeded.conversations.empty());
    // Only the default Ban of user 0 and the unban that follows it are logged. The unban logs
    // because the ban existed at that point.
    ASSERT_EQ(seeded.moderation_log.size(), 2u);  // the ban and the unban of user 0
    EXPECT_EQ(seeded.moderation_log.back().action, ModerationAction::unban);
}

TEST(Events, NamesFollowTheDeclaredKinds) {
    EXPECT_EQ(event_name(MemberJoined{}), "member_joined");
    EXPECT_EQ(event_name(CategoryOverridesUpdated{}), "category_overrides_updated");
    EXPECT_EQ(event_name(MemberVoiceModerated{}), "member_voice_moderated");
    EXPECT_EQ(event_name(ConversationCommitted{}), "conversation_committed");
    // These indices pin the variant order, so inserting or moving an event kind changes them and
    // fails the test.
    EXPECT_EQ(Event{ChannelDeleted{}}.index(), 14u);
    EXPECT_EQ(Event{ReactionAdded{}}.index(), 36u);
    EXPECT_EQ(Event{ConversationCommitted{}}.index(), 40u);
}

}  // namespace
}  // namespace corvane::core
