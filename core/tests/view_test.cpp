/*
 * Tests view_for, which cuts a community down to what one user may see. Channels, categories and
 * voice states follow visibility, invites, bans and files follow permissions or authorship, and
 * conversations follow participation. Members, roles and emojis are passed whole. A single world
 * from view_world holds records of each kind. Key extractors turn each list of the view into ids,
 * so whole lists can be compared, order included.
 */
#include "core/src/view.hpp"

#include <gtest/gtest.h>

#include "core/tests/rules_world.hpp"

namespace corvane::core {
namespace {

using testing::kOwner;
using testing::World;

// kStranger has no membership, yet still owns file 72 in the world below.
constexpr UserId kAdmin = 2;
constexpr UserId kPlain = 3;
constexpr UserId kInviter = 4;
constexpr UserId kManager = 5;
constexpr UserId kStranger = 99;

const Permissions kSee = Permissions::VIEW_CHANNEL;

// Categories 10 (position 1), 11 and 12 (position 0), 13 (position 2). Category 12 hides itself
// but lets its channel 23 be seen; category 13 hides itself and its channel 24. Channels 20-22 sit
// in category 10 at positions 2, 0, 1; channel 25 at the top level is hidden from the plain member.
World view_world() {
    World w;
    // The second argument orders roles, as CopiesRecordsWholeAndOrdersRoles shows. Role 103 grants
    // invite, ban and file management, and role 102 only invite creation.
    w.role(100, 1, kSee).role(101, 9, Permissions::ADMINISTRATOR).role(102, 1, kSee | Permissions::CREATE_INVITES);
    w.role(103, 1, kSee | Permissions::MANAGE_INVITES | Permissions::BAN_MEMBERS | Permissions::MANAGE_FILES);
    w.member(kOwner).member(kAdmin, {101}).member(kPlain, {100}).member(kInviter, {102}).member(kManager, {103});
    w.category(10, 1).category(11, 0).category(12, 0).category(13, 2);
    auto& category_overrides = w.community.server.category_overrides;
    category_overrides[10] = {};  // an entry that is an empty list is still an entry
    category_overrides[12] = {testing::deny_everyone(kSee)};
    category_overrides[13] = {testing::deny_everyone(kSee)};
    w.channel(20, ChannelKind::voice, 10, 2).channel(21, ChannelKind::text, 10, 0).channel(22, ChannelKind::text, 10, 1);
    w.channel(23, ChannelKind::text, 12).channel(24, ChannelKind::text, 13).channel(25, ChannelKind::voice);
    w.channel_override(23, Override{OverrideTarget::everyone(), kSee, {}});
    w.channel_override(25, testing::deny_member(kPlain, kSee));
    w.in_voice(kAdmin, 20).in_voice(kPlain, 25).in_voice(kManager, 25);
    w.conversation(30, {kPlain, kInviter}).conversation(31, {kInviter, kManager});
    // The plain member creates invite 42 without any invite permission, and the cases show that
    // authorship alone does not make it visible.
    for (auto [id, creator] : {std::pair<InviteId, UserId>{40, kInviter}, {41, kManager}, {42, kPlain}}) {
        w.community.invites[id] = Invite{id, "ABCD", creator, 0, std::nullopt, std::nullopt, 0, std::nullopt};
    }
    w.community.bans[60] = Ban{60, "weg", kOwner, std::nullopt, 0};
    // File 72's uploader is no member, yet view_for still lists the file for them.
    w.file(70, kPlain, 1, "a").file(71, kManager, 1, "b").file(72, kStranger, 1, "c");
    w.community.emojis[80] = Emoji{80, "ok", 71, false, kManager};
    w.community.attachments[70] = AttachmentRef{21, 1};
    return w;
}

template <class T, class Key>
std::vector<std::uint64_t> keys(const std::vector<T>& records, Key key) {
    std::vector<std::uint64_t> out;
    for (const T& r : records) out.push_back(key(r));
    return out;
}
std::vector<std::uint64_t> channel_ids(const CommunityView& v) { return keys(v.channels, [](const auto& c) { return c.id; }); }
std::vector<std::uint64_t> category_ids(const CommunityView& v) {
    return keys(v.categories, [](const auto& c) { return c.id; });
}
std::vector<std::uint64_t> override_ids(const CommunityView& v) {
    return keys(v.category_overrides, [](const auto& c) { return c.category; });
}
std::vector<std::uint64_t> voice_users(const CommunityView& v) {
    return keys(v.voice_states, [](const auto& s) { return s.user; });
}
std::vector<std::uint64_t> invite_ids(const CommunityView& v) { return keys(v.invites, [](const auto& i) { return i.id; }); }
std::vector<std::uint64_t> ban_ids(const CommunityView& v) { return keys(v.bans, [](const auto& b) { return b.user; }); }
std::vector<std::uint64_t> file_ids(const CommunityView& v) { return keys(v.files, [](const auto& f) { return f.id; }); }
std::vector<std::uint64_t> conversation_ids(const CommunityView& v) {
    return keys(v.conversations, [](const auto& c) { return c.id; });
}

using Ids = std::vector<std::uint64_t>;

TEST(ViewFor, CutsOutWhatEachUserMaySee) {
    const World w = view_world();
    struct Case {
        const char* who;
        UserId user;
        Ids channels, categories, overrides, voice, invites, bans, files, conversations;
    };
    // Categories come by position, then by id (11 and 12 at 0, then 10, then 13). Channels come by
    // id whatever their position, and the other lists by ascending key. CREATE_INVITES shows one's
    // own invites and MANAGE_INVITES shows all. Bans need BAN_MEMBERS, and other members' files
    // need MANAGE_FILES. The owner and administrator see everything but belong to no conversation.
    const Case cases[] = {
        {"owner", kOwner, {20, 21, 22, 23, 24, 25}, {11, 12, 10, 13}, {10, 12, 13}, {kAdmin, kPlain, kManager},
         {40, 41, 42}, {60}, {70, 71, 72}, {}},
        {"administrator", kAdmin, {20, 21, 22, 23, 24, 25}, {11, 12, 10, 13}, {10, 12, 13},
         {kAdmin, kPlain, kManager}, {40, 41, 42}, {60}, {70, 71, 72}, {}},
        // Category 12 hides itself, but its visible channel makes it (and its overrides) listed.
        // The plain member's own voice state is in a channel hidden from them, so it is absent.
        {"plain member", kPlain, {20, 21, 22, 23}, {11, 12, 10}, {10, 12}, {kAdmin}, {}, {}, {70}, {30}},
        {"inviter", kInviter, {20, 21, 22, 23, 25}, {11, 12, 10}, {10, 12}, {kAdmin, kPlain, kManager}, {40}, {}, {},
         {30, 31}},
        {"manager", kManager, {20, 21, 22, 23, 25}, {11, 12, 10}, {10, 12}, {kAdmin, kPlain, kManager},
         {40, 41, 42}, {60}, {70, 71, 72}, {31}},
        {"stranger", kStranger, {}, {}, {}, {}, {}, {}, {72}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        // A non-member gets no error: the view holds only their own file besides the unfiltered
        // lists.
        const CommunityView v = view_for(w.community, c.user);
        EXPECT_EQ(channel_ids(v), c.channels);
        EXPECT_EQ(category_ids(v), c.categories);
        EXPECT_EQ(override_ids(v), c.overrides);
        EXPECT_EQ(voice_users(v), c.voice);
        EXPECT_EQ(invite_ids(v), c.invites);
        EXPECT_EQ(ban_ids(v), c.bans);
        EXPECT_EQ(file_ids(v), c.files);
        EXPECT_EQ(conversation_ids(v), c.conversations);
        // The view's shortcuts must agree with the permission engine's own tests.
        Ids by_engine;
        // The categories are walked in the view's expected order, so the check covers order as
        // well as which categories appear.
        for (const Category* k : {&w.community.categories.at(11), &w.community.categories.at(12),
                                  &w.community.categories.at(10), &w.community.categories.at(13)}) {
            if (w.community.can_view_category(c.user, k->id)) by_engine.push_back(k->id);
        }
        EXPECT_EQ(category_ids(v), by_engine);
        // Never filtered.
        EXPECT_EQ(v.members.size(), w.community.members.size());
        EXPECT_EQ(v.emojis.size(), 1u);
        // These are roles 100 to 103, listed for every user, stranger included.
        EXPECT_EQ(v.roles.size(), 4u);
    }
}

TEST(ViewFor, CopiesRecordsWholeAndOrdersRoles) {
    World w = view_world();
    // Role 104 ties 101 at position 9, and 105 sits below all. Roles therefore come by descending
    // position, then by ascending id.
    w.role(104, 9, {}).role(105, 0, {});
    w.community.default_role = 100;
    w.community.settings.description = "Hallo";
    // An extra scoped assignment and changed voice flags make the comparisons below show that
    // records are copied whole.
    w.community.members.at(kPlain).assignments.push_back({102, Scope::channel(21)});
    w.community.voice_states.at(kAdmin) = VoiceState{20, true, true, false, true};
    const CommunityView v = view_for(w.community, kOwner);

    EXPECT_EQ(v.name, w.community.name);
    EXPECT_EQ(v.owner, kOwner);
    EXPECT_EQ(v.default_role, RoleId{100});
    EXPECT_EQ(v.settings, w.community.settings);
    EXPECT_EQ(keys(v.roles, [](const Role& r) { return r.id; }), (Ids{101, 104, 100, 102, 103, 105}));
    ASSERT_EQ(v.members.size(), 5u);
    EXPECT_EQ(v.members[2], w.community.members.at(kPlain));
    EXPECT_EQ(v.channels[1], w.community.channels.at(21));
    EXPECT_EQ(v.category_overrides[1], (CategoryOverrides{12, {testing::deny_everyone(kSee)}}));
    // A voice state comes out with its user put in front of the stored fields.
    EXPECT_EQ(v.voice_states[0], (MemberVoiceState{kAdmin, 20, true, true, false, true}));
    EXPECT_EQ(v.conversations, std::vector<Conversation>{});
}

TEST(ViewFor, ConversationsFollowParticipation) {
    World w = view_world();
    // Only the members list counts: once the plain member is dropped, conversation 30 leaves their
    // view but stays in the inviter's.
    w.community.conversations.at(30).members = {kInviter};  // the plain member left
    EXPECT_TRUE(view_for(w.community, kPlain).conversations.empty());
    EXPECT_EQ(conversation_ids(view_for(w.community, kInviter)), (Ids{30, 31}));
}

}  // namespace
}  // namespace corvane::core
