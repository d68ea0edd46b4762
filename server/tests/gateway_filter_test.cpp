/*
 * Runs filter_event over a table of events, each seen by one user of a small fixed community, and
 * checks what that user's gateway connection receives. For each case the test builds the community
 * and fills the connection's visible sets with take_view. It then applies the event as a commit
 * would, attaches an access snapshot when the event needs one, and filters. It checks whether the
 * event is dispatched unchanged, rewritten or dropped, whether a resync is requested, and the
 * rewritten event where one is expected. Finally it checks that the connection's cached sets match
 * the updated community.
 */
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/access.hpp"
#include "core/src/community.hpp"
#include "core/tests/community_fixture.hpp"
#include "server/src/gateway/connection.hpp"
#include "server/src/gateway/filter.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::gateway {
namespace {

using namespace core::testing;
using core::Permissions;
using D = Filtered::Dispatch;

constexpr core::UserId kOwner = 1;
constexpr core::UserId kAnna = 10;  // plain member
// Bert also holds kMember, so he sees what Anna sees apart from her own denies.
constexpr core::UserId kBert = 11;  // moderator: KICK_MEMBERS and BAN_MEMBERS
constexpr core::UserId kStranger = 12;  // not a member
constexpr core::RoleId kMember = 100;
constexpr core::RoleId kModerator = 101;
constexpr core::RoleId kInviter = 102;  // MANAGE_INVITES, held by nobody at first
constexpr core::CategoryId kOpen = 20;
constexpr core::CategoryId kSecret = 21;  // hidden from Anna
constexpr core::ChannelId kChat = 30;     // in kOpen
constexpr core::ChannelId kHidden = 31;   // top level, hidden from Anna
// All nine intent bits set. The cases clear 0x8 to drop messages and 0x4 to drop channel events,
// and 0x10 alone still lets a voice leave through.
constexpr std::uint32_t kAll = 0x1ff;

// Anna and Bert hold kMember on the server, and Bert also holds kModerator. The owner holds no
// role. kStranger is never added as a member.
core::Community world() {
    core::Community c = core::Community::empty("Test");
    c.server.owner = kOwner;
    add_role(c, kMember, Permissions::VIEW_CHANNEL | Permissions::SEND_MESSAGES, 1);
    add_role(c, kModerator, Permissions::KICK_MEMBERS | Permissions::BAN_MEMBERS, 2);
    add_role(c, kInviter, Permissions::MANAGE_INVITES, 3);
    add_member(c, kOwner);
    add_member(c, kAnna, {on_server(kMember)});
    add_member(c, kBert, {on_server(kMember), on_server(kModerator)});
    add_category(c, kOpen, 0);
    add_category(c, kSecret, 1);
    // A category override denies Anna VIEW_CHANNEL, so kSecret and anything moved into it are
    // hidden from her alone.
    c.server.category_overrides[kSecret] = {deny_for(core::OverrideTarget::member(kAnna), Permissions::VIEW_CHANNEL)};
    add_channel(c, kChat, kOpen);
    add_channel(c, kHidden, std::nullopt, 0, core::ChannelKind::text,
                {deny_for(core::OverrideTarget::member(kAnna), Permissions::VIEW_CHANNEL)});
    // Conversation 40 is the one the "own conversation", "conversation left" and "commit in a
    // conversation of others" cases use.
    add_conversation(c, 40, {kAnna, kBert});
    return c;
}

// The `channel` field may also hold a conversation id, as in the case that passes 40.
core::MessageCreated message_in(core::ChannelId channel) {
    core::MessageCreated m;
    m.message = 500;
    m.channel = channel;
    m.author = kBert;
    m.body = core::Plaintext{"hallo"};
    return m;
}

core::Override member_deny(core::UserId user) {
    return deny_for(core::OverrideTarget::member(user), Permissions::VIEW_CHANNEL);
}

// `event` is a factory, so each run builds and applies its own Event. `rewritten` is checked only
// when it is set, and `resync` only for presence.
struct FilterCase {
    std::string_view name;
    core::UserId viewer;
    std::uint32_t intents;
    std::function<core::Event()> event;
    D dispatch;
    bool resync;
    std::optional<core::Event> rewritten = std::nullopt;
};

// For the viewer's own view changes, resync is expected even when nothing is dispatched. With
// intents 0 the resync still comes and the dispatch does not.
const FilterCase kCases[] = {
    // Channel gate and intents on the lock-free path.
    {"message in a visible channel", kAnna, kAll, [] { return core::Event{message_in(kChat)}; }, D::published, false},
    {"message in a hidden channel", kAnna, kAll, [] { return core::Event{message_in(kHidden)}; }, D::none, false},
    {"message in own conversation", kAnna, kAll, [] { return core::Event{message_in(40)}; }, D::published, false},
    {"message without the intent", kAnna, kAll & ~0x8u, [] { return core::Event{message_in(kChat)}; }, D::none, false},
    {"bits above the ninth are ignored", kAnna, 0xfffffe00u, [] { return core::Event{message_in(kChat)}; }, D::none,
     false},
    {"voice leave reaches everyone", kAnna, 0x10, [] { return core::Event{core::VoiceStateChanged{kBert, std::nullopt, false, false, false, false}}; },
     D::published, false},
    {"voice state in a hidden channel", kAnna, kAll,
     [] { return core::Event{core::VoiceStateChanged{kBert, kHidden, false, false, false, false}}; }, D::none, false},
    // View changes and their resyncs.
    {"override hides a channel: resync alone", kAnna, kAll,
     [] { return core::Event{core::ChannelOverridesUpdated{kChat, {member_deny(kAnna)}}}; }, D::none, true},
    {"override reveals a channel: dispatch and resync", kAnna, kAll,
     [] { return core::Event{core::ChannelOverridesUpdated{kHidden, {}}}; }, D::published, true},
    {"override for someone else", kAnna, kAll,
     [] { return core::Event{core::ChannelOverridesUpdated{kChat, {member_deny(kBert)}}}; }, D::published, false},
    {"visible channel created", kAnna, kAll,
     [] { return core::Event{core::ChannelCreated{32, kOpen, "neu", core::ChannelKind::text, {}}}; }, D::published,
     false},
    {"hidden channel created", kAnna, kAll,
     [] { return core::Event{core::ChannelCreated{32, kOpen, "neu", core::ChannelKind::text, {member_deny(kAnna)}}}; },
     D::none, false},
    {"visible channel deleted", kAnna, kAll, [] { return core::Event{core::ChannelDeleted{kChat}}; }, D::published,
     false},
    {"hidden channel deleted", kAnna, kAll, [] { return core::Event{core::ChannelDeleted{kHidden}}; }, D::none, false},
    {"category created", kAnna, kAll, [] { return core::Event{core::CategoryCreated{22, "neu"}}; }, D::published,
     false},
    {"channel moved out of sight without the channel intent: resync alone", kAnna, kAll & ~0x4u,
     [] { return core::Event{core::ChannelUpdated{kChat, kSecret, "chan30"}}; }, D::none, true},
    {"view bit gained: dispatch and resync", kAnna, kAll,
     [] { return core::Event{core::RoleAssigned{kAnna, on_server(kInviter)}}; }, D::published, true},
    {"view bit gained with intents 0: resync alone", kAnna, 0,
     [] { return core::Event{core::RoleAssigned{kAnna, on_server(kInviter)}}; }, D::none, true},
    {"someone else's role", kAnna, kAll, [] { return core::Event{core::RoleAssigned{kBert, on_server(kInviter)}}; },
     D::published, false},
    {"conversation created with the member", kAnna, kAll,
     [] { return core::Event{core::ConversationCreated{kBert, core::Conversation{41, {kAnna, kBert}, {}, 0}}}; },
     D::published, false},
    {"conversation created without the member", kOwner, kAll,
     [] { return core::Event{core::ConversationCreated{kBert, core::Conversation{41, {kAnna, kBert}, {}, 0}}}; },
     D::none, false},
    {"non-member gets nothing for view changes", kStranger, kAll,
     [] { return core::Event{core::RoleAssigned{kBert, on_server(kInviter)}}; }, D::none, false},
    // Per-kind visibility and rewrites.
    {"kick reason hidden from members", kAnna, kAll,
     [] { return core::Event{core::MemberKicked{kOwner, kBert, "Spam", 5}}; }, D::rewritten, false,
     core::Event{core::MemberKicked{kOwner, kBert, std::nullopt, 5}}},
    {"kick reason shown to the kicked", kAnna, kAll,
     [] { return core::Event{core::MemberKicked{kOwner, kAnna, "Spam", 5}}; }, D::published, false},
    {"kick reason shown to moderators", kBert, kAll,
     [] { return core::Event{core::MemberKicked{kOwner, kAnna, "Spam", 5}}; }, D::published, false},
    {"ban shown as leave", kAnna, kAll,
     [] { return core::Event{core::MemberBanned{kBert, core::Ban{kOwner + 100, "x", kBert, "r", 1}}}; }, D::rewritten,
     false, core::Event{core::MemberLeft{kOwner + 100}}},
    {"ban shown to moderators", kBert, kAll,
     [] { return core::Event{core::MemberBanned{kBert, core::Ban{kOwner + 100, "x", kBert, "r", 1}}}; },
     D::published, false},
    {"unban only for moderators", kAnna, kAll, [] { return core::Event{core::MemberUnbanned{kBert, 99, 1}}; },
     D::none, false},
    {"unban for the owner", kOwner, kAll, [] { return core::Event{core::MemberUnbanned{kBert, 99, 1}}; },
     D::published, false},
    {"invite of another member", kAnna, kAll, [] { return core::Event{core::InviteUsed{99, 7, kBert}}; }, D::none,
     false},
    {"file of another member", kAnna, kAll, [] { return core::Event{core::FileDeleted{kBert, 7, kBert}}; }, D::none,
     false},
    {"own file", kAnna, kAll, [] { return core::Event{core::FileDeleted{kBert, 7, kAnna}}; }, D::published, false},
    {"reorder with a hidden category", kAnna, kAll,
     [] { return core::Event{core::CategoriesReordered{kOwner, {kSecret, kOpen}}}; }, D::rewritten, false,
     core::Event{core::CategoriesReordered{kOwner, {kOpen}}}},
    {"reorder with nothing visible", kAnna, kAll,
     [] { return core::Event{core::CategoriesReordered{kOwner, {kSecret}}}; }, D::rewritten, false,
     core::Event{core::CategoriesReordered{kOwner, {}}}},
    {"reorder fully visible", kBert, kAll,
     [] { return core::Event{core::ChannelsReordered{kOwner, std::nullopt, {kHidden, kChat}}}; }, D::published,
     false},
    {"channel reorder filtered", kAnna, kAll,
     [] { return core::Event{core::ChannelsReordered{kOwner, std::nullopt, {kHidden, kChat}}}; }, D::rewritten,
     false, core::Event{core::ChannelsReordered{kOwner, std::nullopt, {kChat}}}},
    {"hidden category renamed", kAnna, kAll, [] { return core::Event{core::CategoryUpdated{kOwner, kSecret, "x"}}; },
     D::none, false},
    {"conversation left by the member", kAnna, kAll, [] { return core::Event{core::ConversationLeft{40, kAnna}}; },
     D::published, false},
    {"commit in a conversation of others", kOwner, kAll,
     [] { return core::Event{core::ConversationCommitted{40, kBert, 1, 0, {}, {}, {}}}; }, D::none, false},
};

class GatewayFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(GatewayFilter, DecidesAsTheTableSays) {
    const auto& c = GetParam();
    // filter_event takes a mutex along with the community. A fresh local one is enough here, since
    // this test alone touches the community.
    std::mutex mutex;
    core::Community community = world();
    GatewayConnection connection;
    connection.user = c.viewer;
    connection.intents = c.intents;
    // The connection's sets are taken before the event is applied, so they show the view as it was
    // before the change.
    take_view(connection, community);

    // Sequence 77 with no access snapshot. The snapshot is added below only for events that need
    // one.
    SequencedEvent published{c.event(), 77, nullptr};
    community.apply(published.event);  // the filter runs after the commit applied the event
    if (core::needs_access(published.event)) published.access = core::Access::of(community);  // as the commit does
    auto filtered = filter_event(mutex, community, connection, published);

    EXPECT_EQ(filtered.dispatch, c.dispatch);
    // Only whether a resync was requested is checked, not what it contains.
    EXPECT_EQ(filtered.resync.has_value(), c.resync);
    if (c.rewritten) {
        ASSERT_TRUE(filtered.rewritten);
        EXPECT_EQ(*filtered.rewritten, *c.rewritten);
    }
    // The cache follows the community.
    if (community.members.contains(c.viewer)) {
        // After filtering, the sets must equal a fresh computation. For example, after "override
        // hides a channel", kChat must be gone from Anna's channels.
        EXPECT_EQ(connection.channels, visible_channels(community, c.viewer));
        EXPECT_EQ(connection.conversations, visible_conversations(community, c.viewer));
        EXPECT_EQ(connection.categories, visible_categories(community, c.viewer));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayFilter, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name{info.param.name};
                             for (auto& ch : name) {
                                 // The cast to unsigned char matters because passing isalnum a
                                 // negative value is undefined, and bytes above 0x7f are negative
                                 // where char is signed.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace corvane::server::gateway
