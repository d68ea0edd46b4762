/*
 * Tests the permission model: the text form of flag sets, a member's layered rights in a channel,
 * base server rights, conversation rights, the error a permission check reports, and category
 * visibility. Each layered case builds its own community from four roles, two categories and two
 * channels, adding its own assignments and overrides. The result must match both the community
 * query and the server-level engine called on the member and channel directly.
 */
#include "core/src/permissions.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "core/tests/community_fixture.hpp"

namespace corvane::core {
namespace {

using namespace corvane::core::testing;
using P = Permissions;

TEST(PermissionsText, ListsFlagsInBitOrderThenUnknownBits) {
    struct Case {
        std::uint64_t bits;
        std::string text;
    };
    // Flags are named in bit order and unknown bits follow as hex, with zero shown as 0x0. The
    // order fixes the bits: VIEW_CHANNEL 0x1, READ_HISTORY 0x2, SEND_MESSAGES 0x4, and so on, so
    // 0x6 reads READ_HISTORY | SEND_MESSAGES. 0x3fffff names all 22 flags.
    const Case cases[] = {
        {0x0, "Permissions(0x0)"},
        {0x800, "Permissions(MANAGE_ROLES)"},
        {0x6, "Permissions(READ_HISTORY | SEND_MESSAGES)"},
        {0x1 | (1ull << 22), "Permissions(VIEW_CHANNEL | 0x400000)"},
        {0xc00, "Permissions(MANAGE_CHANNEL | MANAGE_ROLES)"},
        {1ull << 63, "Permissions(0x8000000000000000)"},
        {0x200000, "Permissions(VIDEO)"},
        {0x3fffff,
         "Permissions(VIEW_CHANNEL | READ_HISTORY | SEND_MESSAGES | ADD_REACTIONS | JOIN_VOICE | SPEAK | "
         "MUTE_MEMBERS | MOVE_MEMBERS | KICK_MEMBERS | BAN_MEMBERS | MANAGE_CHANNEL | MANAGE_ROLES | "
         "ADMINISTRATOR | MANAGE_SERVER | CREATE_INVITES | MANAGE_INVITES | MANAGE_FILES | MANAGE_EMOJIS | "
         "MENTION_EVERYONE | MANAGE_BOTS | STREAM | VIDEO)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(P{c.bits}.to_string(), c.text);
    }
}

TEST(PermissionsText, FlagsAndTruncation) {
    // all() is exactly the 22 defined bits. from_bits_truncate drops every other bit. Subtraction
    // clears bits (0x7 - 0x2 = 0x5), and contains needs every asked bit.
    EXPECT_EQ(P::all().bits(), 0x3fffffu);
    EXPECT_EQ(P::MANAGE_EMOJIS.bits(), 0x20000u);
    EXPECT_EQ(P::from_bits_truncate(~0ull), P::all());
    EXPECT_EQ((P{0x7} - P{0x2}).bits(), 0x5u);
    EXPECT_TRUE(P{0x7}.contains(P{0x5}));
    EXPECT_FALSE(P{0x5}.contains(P{0x6}));
}

// Roles of the layered-computation world.
constexpr RoleId kSend = 1;    // VIEW_CHANNEL | SEND_MESSAGES
constexpr RoleId kReact = 2;   // READ_HISTORY | ADD_REACTIONS
constexpr RoleId kAdmin = 3;   // ADMINISTRATOR
constexpr RoleId kSpeak = 4;   // VIEW_CHANNEL | SPEAK
constexpr RoleId kGone = 99;   // never created: assignments and entries of it count for nothing
constexpr UserId kUser = 7;
constexpr UserId kOwner = 50;
constexpr CategoryId kCat = 20;
constexpr CategoryId kOtherCat = 21;
constexpr ChannelId kChan = 30;
constexpr ChannelId kOtherChan = 31;

const OverrideTarget kEveryone = OverrideTarget::everyone();
OverrideTarget role_target(RoleId r) { return OverrideTarget::role(r); }
OverrideTarget member_target(UserId u) { return OverrideTarget::member(u); }

struct LayerCase {
    const char* name;
    std::vector<RoleAssignment> assignments;
    std::vector<Override> category_overrides;
    std::vector<Override> channel_overrides;
    P expected;
    UserId user = kUser;
    // An empty parent places the channel at top level, so it has no category layer.
    std::optional<CategoryId> parent = kCat;
};

const P kVS = P::VIEW_CHANNEL | P::SEND_MESSAGES;

// From these cases the order is: server-scoped roles united; then the category layer, then the
// channel layer, each applying entries for everyone and for held server-scoped roles, with allow
// beating deny inside a layer; then category- and channel-scoped roles added; then the category
// member entry; then the channel member entry. Unknown roles count nothing. In hex, 0xf is view,
// read, send and react; 0xa is read and react; 0x21 is view and speak.
const LayerCase kLayerCases[] = {
    {"no roles, no overrides", {}, {}, {}, P{}},
    {"server role", {on_server(kSend)}, {}, {}, kVS},
    {"server roles unite", {on_server(kSend), on_server(kReact)}, {}, {}, P{0xf}},
    {"deleted role counts for nothing", {on_server(kGone)}, {}, {}, P{}},
    {"entry for deleted role ignored",
     {on_server(kGone)}, {}, {allow_for(role_target(kGone), P::VIEW_CHANNEL)}, P{}},
    {"category allow for everyone", {}, {allow_for(kEveryone, P::SEND_MESSAGES)}, {}, P::SEND_MESSAGES},
    {"category layer skipped at top level",
     {on_server(kSend)}, {deny_for(kEveryone, P::VIEW_CHANNEL)}, {}, kVS, kUser, std::nullopt},
    {"channel deny beats category allow",
     {on_server(kSend)}, {allow_for(kEveryone, P::SEND_MESSAGES)}, {deny_for(kEveryone, P::SEND_MESSAGES)},
     P::VIEW_CHANNEL},
    {"channel allow beats category deny",
     {}, {deny_for(kEveryone, P::VIEW_CHANNEL)}, {allow_for(kEveryone, P::VIEW_CHANNEL)}, P::VIEW_CHANNEL},
    {"allow wins over deny within a layer",
     {on_server(kSend), on_server(kReact)}, {},
     {deny_for(role_target(kSend), P::SEND_MESSAGES), allow_for(role_target(kReact), P::SEND_MESSAGES)},
     P{0xf}},
    {"everyone deny and allow in one layer", {}, {},
     {Override{kEveryone, P::VIEW_CHANNEL, P::VIEW_CHANNEL}}, P::VIEW_CHANNEL},
    {"role entry of role not held ignored",
     {on_server(kSend)}, {}, {deny_for(role_target(kReact), P::VIEW_CHANNEL)}, kVS},
    {"role entry needs a server-scoped holding",
     {in_channel(kReact, kChan)}, {}, {allow_for(role_target(kReact), P::VIEW_CHANNEL)}, P{0xa}},
    {"channel-scoped role added after denies",
     {in_channel(kSpeak, kChan)}, {deny_for(kEveryone, P{0x21})}, {deny_for(kEveryone, P{0x21})}, P{0x21}},
    {"category-scoped role applies", {in_category(kSpeak, kCat)}, {}, {}, P{0x21}},
    {"role scoped to another channel", {in_channel(kSpeak, kOtherChan)}, {}, {}, P{}},
    {"role scoped to another category", {in_category(kSpeak, kOtherCat)}, {}, {}, P{}},
    {"scoped roles add nothing to base layer",
     {in_channel(kSend, kChan)}, {}, {deny_for(role_target(kSend), P::SEND_MESSAGES)}, kVS},
    {"channel member entry hides despite scoped role",
     {in_channel(kSpeak, kChan)}, {}, {deny_for(member_target(kUser), P::VIEW_CHANNEL)}, P::SPEAK},
    {"category member entry takes from scoped role",
     {in_category(kSpeak, kCat)}, {deny_for(member_target(kUser), P::SPEAK)}, {}, P::VIEW_CHANNEL},
    {"category member entry adds", {}, {allow_for(member_target(kUser), P::MANAGE_CHANNEL)}, {},
     P::MANAGE_CHANNEL},
    {"channel member entry beats category member entry",
     {on_server(kSend)}, {deny_for(member_target(kUser), P::SEND_MESSAGES)},
     {allow_for(member_target(kUser), P::SEND_MESSAGES)}, kVS},
    {"category member entry beats channel role allow",
     {on_server(kReact)}, {deny_for(member_target(kUser), P::SEND_MESSAGES)},
     {allow_for(role_target(kReact), P::SEND_MESSAGES)}, P{0xa}},
    {"member entry of someone else ignored",
     {on_server(kSend)}, {}, {deny_for(member_target(kUser + 1), P::VIEW_CHANNEL)}, kVS},
    {"server administrator beats member deny",
     {on_server(kAdmin)}, {deny_for(member_target(kUser), P::all())}, {deny_for(member_target(kUser), P::all())},
     P::all()},
    {"administrator scoped to this channel", {in_channel(kAdmin, kChan)}, {}, {}, P::all()},
    {"administrator scoped to this category", {in_category(kAdmin, kCat)}, {}, {}, P::all()},
    {"administrator scoped elsewhere", {in_channel(kAdmin, kOtherChan)}, {}, {}, P{}},
    {"category-scoped administrator needs a parent",
     {in_category(kAdmin, kCat)}, {}, {}, P{}, kUser, std::nullopt},
    {"owner beats member deny",
     {}, {}, {deny_for(member_target(kOwner), P::all())}, P::all(), kOwner},
};

class LayeredPermissions : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LayeredPermissions, ComputesEveryLayerInOrder) {
    const LayerCase& c = GetParam();
    Community community;
    community.server.owner = kOwner;
    add_role(community, kSend, kVS);
    add_role(community, kReact, P::READ_HISTORY | P::ADD_REACTIONS);
    add_role(community, kAdmin, P::ADMINISTRATOR);
    add_role(community, kSpeak, P::VIEW_CHANNEL | P::SPEAK);
    add_category(community, kCat);
    add_category(community, kOtherCat);
    if (!c.category_overrides.empty()) community.server.category_overrides[kCat] = c.category_overrides;
    // The tested channel takes the case's parent and channel overrides, while kOtherChan always
    // sits in kCat.
    add_channel(community, kChan, c.parent, 0, ChannelKind::text, c.channel_overrides);
    add_channel(community, kOtherChan, kCat);
    add_member(community, c.user, c.assignments);

    // On failure the actual flags are printed by name.
    EXPECT_EQ(community.channel_permissions(c.user, kChan), c.expected)
        << community.channel_permissions(c.user, kChan).to_string();
    // The engine on the bare parts gives the same answer as the community query.
    const Channel& part = community.channels.at(kChan);
    // Asking the server with the member entry and channel gives the same rights as asking the
    // community by ids.
    EXPECT_EQ(community.server.channel_permissions(community.members.at(c.user), part), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LayeredPermissions, ::testing::ValuesIn(kLayerCases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so every
                             // other character becomes '_'. The cast to unsigned char keeps
                             // isalnum defined for bytes above 127.
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(BasePermissions, CountsOnlyExistingServerScopedRoles) {
    Community c;
    c.server.owner = kOwner;
    add_role(c, kSend, kVS);
    add_role(c, kReact, P::READ_HISTORY | P::ADD_REACTIONS);
    add_role(c, kAdmin, P::ADMINISTRATOR);
    add_member(c, 1, {on_server(kSend), on_server(kReact)});
    add_member(c, 2, {in_channel(kSend, kChan), in_category(kReact, kCat)});
    add_member(c, 3, {on_server(kAdmin)});
    add_member(c, 4, {in_channel(kAdmin, kChan), on_server(kGone)});
    add_member(c, kOwner);

    // Only existing server-scoped roles count: user 2's scoped roles and user 4's scoped
    // administrator give nothing at base.
    EXPECT_EQ(c.base_permissions(1), P{0xf});
    EXPECT_EQ(c.base_permissions(2), P{});
    EXPECT_EQ(c.base_permissions(3), P::all());
    EXPECT_EQ(c.base_permissions(4), P{});
    EXPECT_EQ(c.base_permissions(kOwner), P::all());
    EXPECT_EQ(c.base_permissions(404), P{});
    c.members.erase(kOwner);  // an owner who is not a member gets nothing
    // The owner gets all rights only while a member; once removed, base and channel rights are
    // empty.
    EXPECT_EQ(c.base_permissions(kOwner), P{});
    EXPECT_EQ(c.channel_permissions(kOwner, kChan), P{});
}

TEST(ChannelPermissions, ConversationsGiveParticipantsReadAndSendOnly) {
    Community c;
    c.server.owner = kOwner;
    add_role(c, kAdmin, P::ADMINISTRATOR);
    add_member(c, 1);
    add_member(c, 2, {on_server(kAdmin)});
    add_member(c, kOwner);
    add_conversation(c, 40, {1, 9});  // 9 is listed but no longer a member
    add_channel(c, kChan, std::nullopt);

    const P read_send = P::VIEW_CHANNEL | P::READ_HISTORY | P::SEND_MESSAGES;
    // A participant who is a member gets only viewing, history and sending in a conversation.
    // Administrator rights and ownership add nothing there.
    EXPECT_EQ(c.channel_permissions(1, 40), read_send);
    EXPECT_EQ(c.channel_permissions(2, 40), P{});       // administrator is no participant
    EXPECT_EQ(c.channel_permissions(kOwner, 40), P{});  // neither is the owner
    EXPECT_EQ(c.channel_permissions(9, 40), P{});
    EXPECT_EQ(c.channel_permissions(1, 41), P{});  // names nothing
    EXPECT_EQ(c.channel_permissions(404, kChan), P{});
}

TEST(RequireChannelPermission, ReportsTheFirstFailureWithExactBits) {
    Community c;
    add_role(c, kSend, kVS);
    add_member(c, 1, {on_server(kSend)});
    add_member(c, 2);
    add_channel(c, kChan, std::nullopt);
    add_conversation(c, 40, {1});

    EXPECT_TRUE(c.require_channel_permission(1, kChan, kVS));
    EXPECT_TRUE(c.require_channel_permission(1, 40, P::SEND_MESSAGES));

    struct Case {
        UserId user;
        Id target;
        P required;
        CoreError error;
    };
    // Bad ids fail first: a non-member, an unknown channel, or a conversation the user is outside.
    // Otherwise the error names exactly the asked bits not held, so VIEW_CHANNEL is dropped from
    // the third request because user 1 holds it.
    const Case cases[] = {
        {404, kChan, P::VIEW_CHANNEL, CoreError::not_member()},
        {1, 77, P::VIEW_CHANNEL, CoreError::unknown_channel(77)},
        // A conversation one is not part of is reported like an id naming nothing.
        {2, 40, P::VIEW_CHANNEL, CoreError::unknown_channel(40)},
        {1, kChan, P::MANAGE_ROLES | P::MANAGE_CHANNEL | P::VIEW_CHANNEL,
         CoreError::missing_permission(P::MANAGE_ROLES | P::MANAGE_CHANNEL)},
        {1, 40, P::MANAGE_CHANNEL, CoreError::missing_permission(P::MANAGE_CHANNEL)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.error.message());
        auto result = c.require_channel_permission(k.user, k.target, k.required);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), k.error);
    }
    auto missing = c.require_channel_permission(1, kChan, P::MANAGE_ROLES | P::MANAGE_CHANNEL);
    ASSERT_FALSE(missing);
    // The message lists the missing flags in bit order, whatever order they were asked in.
    EXPECT_EQ(missing.error().message(), "fehlendes Recht Permissions(MANAGE_CHANNEL | MANAGE_ROLES)");
}

TEST(CanViewCategory, CategoryLayerOrAnyVisibleChannel) {
    Community c;
    add_role(c, kSend, kVS);
    add_role(c, kSpeak, P::VIEW_CHANNEL | P::SPEAK);
    add_category(c, kCat);
    add_category(c, kOtherCat);
    add_member(c, 1, {on_server(kSend)});
    add_member(c, 2);
    add_member(c, 3, {in_category(kSpeak, kCat)});

    EXPECT_FALSE(c.can_view_category(404, kCat));
    EXPECT_FALSE(c.can_view_category(1, 77));
    // A user sees a category when the category layer grants viewing, through base or a
    // category-scoped role.
    EXPECT_TRUE(c.can_view_category(1, kCat));   // the base grants viewing
    EXPECT_FALSE(c.can_view_category(2, kCat));  // nothing grants it
    EXPECT_TRUE(c.can_view_category(3, kCat));   // a category-scoped role does
    EXPECT_FALSE(c.can_view_category(3, kOtherCat));

    // Hidden by the category's own overrides, yet one channel shows it again.
    c.server.category_overrides[kCat] = {deny_for(kEveryone, P::VIEW_CHANNEL)};
    EXPECT_FALSE(c.can_view_category(1, kCat));
    // Denied on the category itself, the user sees it again through a channel in it whose own
    // allow grants viewing.
    add_channel(c, kChan, kCat, 0, ChannelKind::text, {allow_for(role_target(kSend), P::VIEW_CHANNEL)});
    EXPECT_TRUE(c.can_view_category(1, kCat));
    // A visible channel of another category does not count.
    c.channels.at(kChan).category = kOtherCat;
    EXPECT_FALSE(c.can_view_category(1, kCat));
    // A channel-scoped role on the substitute id would not match any channel.
    add_member(c, 4, {in_channel(kSpeak, kChan)});
    // User 4's only viewing right is channel-scoped to kChan, which now sits in kOtherCat, so
    // nothing shows kCat to them.
    EXPECT_FALSE(c.can_view_category(4, kCat));
}

}  // namespace
}  // namespace corvane::core
