// A connection that takes its events long after they were committed must receive what a prompt
// one receives: access is judged as of each event's place in the stream, not as the community
// stands when the connection gets there.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "core/src/join.hpp"
#include "core/tests/community_fixture.hpp"
#include "server/src/gateway/connection.hpp"
#include "server/src/gateway/filter.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::gateway {
namespace {

using namespace core::testing;
using core::Permissions;
using D = Filtered::Dispatch;

constexpr core::RoleId kReader = 1;  // the seed's member role: VIEW_CHANNEL and the rest
// These ids must match the order they are handed to Community::seeded in World.
constexpr core::CategoryId kTextCategory = 2;
constexpr core::ChannelId kText = 4;
constexpr core::RoleId kViewer = 50;     // VIEW_CHANNEL, for the cases that grant through a role
constexpr core::RoleId kModerator = 51;  // BAN_MEMBERS and MANAGE_INVITES
// All nine low bits set; every Reader uses it as its intents, so readers differ only in their
// user.
constexpr std::uint32_t kAll = 0x1ff;

// A role named "role-<id>", e.g. role(50, …) is named "role-50"; every other field is the same for
// all roles made here.
core::Role role(core::RoleId id, Permissions permissions) {
    return core::Role{id, fmt::format("role-{}", id), std::nullopt, 1, permissions, std::nullopt};
}

// An override that denies VIEW_CHANNEL to one member alone.
core::Override member_deny(core::UserId user) {
    return deny_for(core::OverrideTarget::member(user), Permissions::VIEW_CHANNEL);
}

// What one connection got for one event.
struct Seen {
    std::uint64_t seq = 0;
    D dispatch = D::none;
    bool resync = false;
    // The filter's rewritten event, when it gave one; part of the comparison too.
    std::optional<core::Event> rewritten;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{seq " << s.seq << ", dispatch " << static_cast<int>(s.dispatch) << (s.resync ? ", resync" : "")
        << (s.rewritten ? ", rewritten" : "") << "}";
}

// One reader of the broadcast with its connection record, started as identify starts one.
struct Reader {
    // View and subscription are taken under community_mutex, the lock every commit here also
    // takes, so no event can be committed between the snapshot and the subscription.
    Reader(AppState& state, core::UserId user) {
        connection.user = user;
        connection.intents = kAll;
        std::scoped_lock lock{state.community_mutex};
        take_view(connection, state.community);
        receiver.emplace(state.events.subscribe());
    }
    // Filters every queued event with the community as it stands now, so a reader that drains late
    // judges old events against a community that has moved on.
    void drain(AppState& state) {
        for (;;) {
            auto received = receiver->try_recv();
            if (std::holds_alternative<EventChannel::Empty>(received)) return;
            // Any result other than Empty or Value means the receiver lost its place in the
            // broadcast; the assertion fails the test and returns from drain.
            ASSERT_TRUE(std::holds_alternative<EventChannel::Value>(received)) << "fell out of the broadcast";
            const auto& published = *std::get<EventChannel::Value>(received);
            // Clearing access before each event is how a whole reader works out its view anew;
            // ChannelChangesAreJudgedWhereTheyHappen expects it to recompute once per event.
            if (whole) connection.access = nullptr;
            auto filtered = filter_event(state.community_mutex, state.community, connection, published);
            seen.push_back({published.seq, filtered.dispatch, filtered.resync.has_value(), filtered.rewritten});
            // Only messages actually dispatched count as posts, so a withheld post leaves no trace
            // here.
            if (filtered.dispatch != D::none) {
                if (auto* message = std::get_if<core::MessageCreated>(&published.event)) posts.push_back(message->message);
            }
        }
    }
    GatewayConnection connection;
    std::optional<EventChannel::Receiver> receiver;
    std::vector<Seen> seen;
    std::vector<core::MessageId> posts;  // the messages it was given, in order
    bool whole = false;  // works out its whole view at every change of rights
};

class World {
public:
    // The seed comes with the open join policy; next_id is set above every fixed id used in this
    // file (at most 62).
    World() {
        AppState::Init init;
        init.next_id = 1000;
        init.community = core::Community::seeded("Test", core::JoinPolicy::open, {kReader, kTextCategory, 3, kText, 5});
        state_ = AppState::create(std::move(init));
        // The first to join becomes the owner, since join sets the owner only while it is still 0.
        owner = join("owner");
        anna = join("anna");
        bert = join("bert");
    }
    AppState& state() { return *state_; }
    // Commits under the lock and marks the community dirty, as a real change would; subscribed
    // readers get the events.
    void commit(std::vector<core::Event> events) {
        std::scoped_lock lock{state_->community_mutex};
        state_->community_dirty = true;
        state_->commit(std::move(events));
    }
    // One plaintext post by the owner in the text channel; returns its id so tests can compare
    // what readers were given.
    core::MessageId post() {
        core::MessageCreated message;
        message.message = state_->draw_id();
        message.channel = kText;
        message.author = owner;
        message.body = core::Plaintext{"hallo"};
        commit({message});
        return message.message;
    }
    std::vector<core::MessageId> posts(int n) {
        std::vector<core::MessageId> ids;
        for (int i = 0; i < n; ++i) ids.push_back(post());
        return ids;
    }

    core::UserId owner = 0;
    core::UserId anna = 0;
    core::UserId bert = 0;

private:
    // The id is drawn before the lock is taken; the owner is set only while there is none.
    core::UserId join(std::string_view name) {
        const auto user = state_->draw_id();
        std::scoped_lock lock{state_->community_mutex};
        if (state_->community.server.owner == 0) state_->community.server.owner = user;
        state_->commit(core::actions::join_events(state_->community, user, profile_of(std::string{name})));
        return user;
    }
    std::shared_ptr<AppState> state_;
};

// A way to take the text channel from Anna and give it back.
struct ViewCase {
    std::string_view name;
    std::function<std::vector<core::Event>(core::UserId anna)> setup;  // before anyone connects
    std::function<std::vector<core::Event>(core::UserId anna)> hide;
    std::function<std::vector<core::Event>(core::UserId anna)> show;
};

// Four routes to the same channel: a member override, a role assignment against an everyone-deny,
// a channel-scoped role whose permissions are removed and restored, and a member override on the
// channel's category.
const ViewCase kViewCases[] = {
    {"member override", [](auto) { return std::vector<core::Event>{}; },
     [](auto anna) { return std::vector<core::Event>{core::ChannelOverridesUpdated{kText, {member_deny(anna)}}}; },
     [](auto) { return std::vector<core::Event>{core::ChannelOverridesUpdated{kText, {}}}; }},
    {"role assignment",
     [](auto anna) {
         return std::vector<core::Event>{
             core::RoleCreated{role(kViewer, Permissions::VIEW_CHANNEL)},
             core::ChannelOverridesUpdated{kText,
                                           {deny_for(core::OverrideTarget::everyone(), Permissions::VIEW_CHANNEL),
                                            allow_for(core::OverrideTarget::role(kViewer), Permissions::VIEW_CHANNEL)}},
             core::RoleAssigned{anna, on_server(kViewer)}};
     },
     [](auto anna) { return std::vector<core::Event>{core::RoleUnassigned{anna, on_server(kViewer)}}; },
     [](auto anna) { return std::vector<core::Event>{core::RoleAssigned{anna, on_server(kViewer)}}; }},
    {"role permissions",
     [](auto anna) {
         return std::vector<core::Event>{
             core::RoleCreated{role(kViewer, Permissions::VIEW_CHANNEL)},
             core::ChannelOverridesUpdated{kText, {deny_for(core::OverrideTarget::everyone(), Permissions::VIEW_CHANNEL)}},
             core::RoleAssigned{anna, in_channel(kViewer, kText)}};
     },
     [](auto) { return std::vector<core::Event>{core::RoleUpdated{role(kViewer, Permissions::none())}}; },
     [](auto) { return std::vector<core::Event>{core::RoleUpdated{role(kViewer, Permissions::VIEW_CHANNEL)}}; }},
    {"category override", [](auto) { return std::vector<core::Event>{}; },
     [](auto anna) {
         return std::vector<core::Event>{core::CategoryOverridesUpdated{kTextCategory, {member_deny(anna)}}};
     },
     [](auto) { return std::vector<core::Event>{core::CategoryOverridesUpdated{kTextCategory, {}}}; }},
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class LaggingConnection : public ::testing::TestWithParam<ViewCase> {};

// Taken away while the connection lags, then given back: none of the posts in between reach it.
TEST_P(LaggingConnection, MissesWhatWasPostedWhileHidden) {
    const auto& c = GetParam();
    World world;
    world.commit(c.setup(world.anna));
    // Both readers start from the same state; prompt drains after every commit, late only at the
    // end, when Anna can see the channel again.
    Reader prompt{world.state(), world.anna};
    Reader late{world.state(), world.anna};
    ASSERT_TRUE(late.connection.channels.contains(kText));

    auto step = [&](std::vector<core::Event> events) {
        world.commit(std::move(events));
        prompt.drain(world.state());
    };
    step(c.hide(world.anna));
    // late has drained nothing yet, so this is 0: seen[0] is the hide, seen[1..5] the five posts
    // and seen[6] the show.
    const auto hidden_from = late.seen.size();
    for (int i = 0; i < 5; ++i) {
        world.post();
        prompt.drain(world.state());
    }
    step(c.show(world.anna));
    std::vector<core::MessageId> after;
    for (int i = 0; i < 3; ++i) {
        after.push_back(world.post());
        prompt.drain(world.state());
    }
    late.drain(world.state());

    // Only the three posts after the show; the five in between must stay withheld even though late
    // judges them when the channel is visible again.
    EXPECT_EQ(late.posts, after);
    EXPECT_TRUE(late.seen[hidden_from].resync) << "no resync where the channel went";
    EXPECT_TRUE(late.seen[hidden_from + 1 + 5].resync) << "no resync where the channel came back";
    // Every dispatch, resync and rewrite must match what the prompt reader got at the time.
    EXPECT_EQ(late.seen, prompt.seen);
    EXPECT_TRUE(late.connection.channels.contains(kText));
}

// Given while the connection lags, then taken away again: the posts in between reach it.
TEST_P(LaggingConnection, GetsWhatWasPostedWhileShown) {
    const auto& c = GetParam();
    World world;
    world.commit(c.setup(world.anna));
    // Hidden before anyone connects, so both readers start without the channel.
    world.commit(c.hide(world.anna));
    Reader prompt{world.state(), world.anna};
    Reader late{world.state(), world.anna};
    ASSERT_FALSE(late.connection.channels.contains(kText));

    world.commit(c.show(world.anna));
    prompt.drain(world.state());
    std::vector<core::MessageId> shown;
    for (int i = 0; i < 3; ++i) {
        shown.push_back(world.post());
        prompt.drain(world.state());
    }
    world.commit(c.hide(world.anna));
    prompt.drain(world.state());
    world.post();
    prompt.drain(world.state());
    late.drain(world.state());

    EXPECT_EQ(late.posts, shown);
    // Six events: the show, three posts, the hide and one more post; the resyncs sit at the show
    // (0) and the hide (4).
    ASSERT_EQ(late.seen.size(), 6u);
    EXPECT_TRUE(late.seen.front().resync);
    EXPECT_TRUE(late.seen[4].resync);
    EXPECT_EQ(late.seen, prompt.seen);
    EXPECT_FALSE(late.connection.channels.contains(kText));
}

// Test names may hold only letters, digits and underscores, so "member override" becomes
// "member_override".
INSTANTIATE_TEST_SUITE_P(Kinds, LaggingConnection, ::testing::ValuesIn(kViewCases), [](const auto& info) {
    std::string name{info.param.name};
    for (auto& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

// The permissions that decide bans, invitations and files are those of the event's moment too.
TEST(LaggingConnectionPermissions, FollowTheMemberAtEachEvent) {
    World world;
    world.commit({core::RoleCreated{role(kModerator, Permissions::BAN_MEMBERS | Permissions::MANAGE_INVITES)}});
    Reader prompt{world.state(), world.anna};
    Reader late{world.state(), world.anna};

    // Bert's ban, committed at step 2 of the script.
    const core::Ban ban{world.bert, "bert", world.owner, std::string{"Spam"}, 1};
    // One commit per entry. Anna is a moderator for steps 1 and 2 and no longer for 4 and 5, yet
    // when late drains she holds no role, so judging by current rights would withhold steps 1 and
    // 2.
    const std::vector<std::vector<core::Event>> script = {
        {core::RoleAssigned{world.anna, on_server(kModerator)}},
        {core::InviteUsed{world.owner + 100, 7, world.owner}},
        {core::MemberBanned{world.owner, ban}},
        {core::RoleUnassigned{world.anna, on_server(kModerator)}},
        {core::MemberUnbanned{world.owner, world.bert, 2}},
        {core::InviteRevoked{world.owner, 7, world.owner}},
    };
    for (const auto& events : script) {
        world.commit(events);
        prompt.drain(world.state());
    }
    late.drain(world.state());

    ASSERT_EQ(late.seen.size(), script.size());
    EXPECT_EQ(late.seen[1].dispatch, D::published);  // invitation of another, seen as its manager
    EXPECT_EQ(late.seen[2].dispatch, D::published);  // the ban as it is, seen as a moderator
    EXPECT_EQ(late.seen[4].dispatch, D::none);       // the unban, no longer a moderator
    EXPECT_EQ(late.seen[5].dispatch, D::none);
    EXPECT_EQ(late.seen, prompt.seen);
}

// A view change costs the connections whose view it changes, not every connection: a
// conversation between two members, a role given to one and that role's changes leave the
// others' sets as they were and make them work nothing out anew.
TEST(ViewChangeCost, FallsOnlyOnTheMembersItConcerns) {
    World world;
    Reader anna{world.state(), world.anna};
    Reader bert{world.state(), world.bert};
    Reader owner{world.state(), world.owner};
    // A raw subscription, read at the end to see which published events carry an access snapshot.
    auto published = world.state().events.subscribe();
    // The four sets that make up a connection's view, compared as one tuple.
    const auto views = [](const Reader& r) {
        return std::tuple{r.connection.channels, r.connection.conversations, r.connection.categories,
                          r.connection.view_permissions};
    };
    const auto owner_view = views(owner);
    const auto drain = [&] {
        anna.drain(world.state());
        bert.drain(world.state());
        owner.drain(world.state());
    };

    const core::ConversationId conversation = world.state().draw_id();
    // A conversation of Anna and Bert only; the owner is no member, so its events must touch
    // neither the owner's sets nor any reader's recomputes.
    world.commit({core::ConversationCreated{world.anna, core::Conversation{conversation, {world.anna, world.bert}, {}, 0}}});
    drain();
    EXPECT_TRUE(anna.connection.conversations.contains(conversation));
    EXPECT_TRUE(bert.connection.conversations.contains(conversation));
    world.commit({core::ConversationLeft{conversation, world.anna}});
    drain();
    EXPECT_FALSE(anna.connection.conversations.contains(conversation));
    EXPECT_TRUE(bert.connection.conversations.contains(conversation));
    EXPECT_EQ(views(owner), owner_view);
    // Joining and leaving a conversation change the sets directly, without working out a view anew
    // and without a resync.
    for (const auto* r : {&anna, &bert, &owner}) {
        EXPECT_EQ(r->connection.recomputes, 0u);
        for (const auto& seen : r->seen) EXPECT_FALSE(seen.resync);
    }
    EXPECT_EQ(owner.seen[0].dispatch, D::none);
    EXPECT_EQ(owner.seen[1].dispatch, D::none);
    EXPECT_EQ(bert.seen[1].dispatch, D::published) << "the one who stays learns of the leaving";

    // Creating the role costs nothing; only its assignment to Anna does, which is why her count is
    // 1 after both events.
    world.commit({core::RoleCreated{role(kModerator, Permissions::BAN_MEMBERS)}});
    world.commit({core::RoleAssigned{world.anna, on_server(kModerator)}});
    drain();
    EXPECT_EQ(anna.connection.recomputes, 1u);
    EXPECT_TRUE(anna.seen.back().resync) << "a view bit gained";
    // The role's own changes touch its holder alone.
    world.commit({core::RoleUpdated{role(kModerator, Permissions::BAN_MEMBERS | Permissions::MANAGE_INVITES)}});
    world.commit({core::RoleDeleted{kModerator}});
    drain();
    // Assignment, update and deletion make three recomputes for Anna; with the role gone her
    // view_permissions are 0 again.
    EXPECT_EQ(anna.connection.recomputes, 3u);
    EXPECT_EQ(anna.connection.view_permissions, 0u);
    EXPECT_EQ(bert.connection.recomputes, 0u);
    EXPECT_EQ(owner.connection.recomputes, 0u);
    EXPECT_EQ(views(owner), owner_view);

    // Neither a conversation's events nor a role's creation carry a snapshot of everyone's rights.
    for (;;) {
        auto received = published.try_recv();
        if (!std::holds_alternative<EventChannel::Value>(received)) break;
        const auto& event = *std::get<EventChannel::Value>(received);
        EXPECT_EQ(event.access != nullptr, !std::holds_alternative<core::ConversationCreated>(event.event) &&
                                               !std::holds_alternative<core::ConversationLeft>(event.event) &&
                                               !std::holds_alternative<core::RoleCreated>(event.event))
            << event.seq;
    }
}

// A connection whose member deleted its account learns of that, and of nothing after it: neither
// the channels nor the conversations it could see, nor the community's other news.
TEST(MemberGone, ConnectionReceivesNothingMore) {
    World world;
    const core::ConversationId conversation = world.state().draw_id();
    // Committed before Bert connects, so his starting view includes the conversation.
    world.commit({core::ConversationCreated{world.anna, core::Conversation{conversation, {world.anna, world.bert}, {}, 0}}});
    Reader bert{world.state(), world.bert};
    ASSERT_TRUE(bert.connection.sees(kText));
    ASSERT_TRUE(bert.connection.sees(conversation));

    // Five events follow: his leaving, a post in the text channel, a message in the conversation,
    // a profile change and a channel override change.
    world.commit({core::MemberLeft{world.bert}});
    world.post();
    core::MessageCreated secret;
    secret.message = world.state().draw_id();
    secret.channel = conversation;
    secret.author = world.anna;
    secret.body = core::Plaintext{"geheim"};
    world.commit({secret});
    world.commit({core::ProfileUpdated{world.anna, profile_of("anna2")}});
    world.commit({core::ChannelOverridesUpdated{kText, {}}});
    bert.drain(world.state());

    ASSERT_EQ(bert.seen.size(), 5u);
    EXPECT_EQ(bert.seen[0].dispatch, D::published) << "its own leaving";
    for (std::size_t i = 1; i < bert.seen.size(); ++i) {
        // The expected record uses the event's own seq, so only dispatch, resync and rewrite are
        // compared.
        EXPECT_EQ(bert.seen[i], (Seen{bert.seen[i].seq, D::none, false, std::nullopt})) << "event " << i;
    }
    EXPECT_TRUE(bert.posts.empty());
    EXPECT_FALSE(bert.connection.sees(kText));
    EXPECT_FALSE(bert.connection.sees(conversation));
}

// A channel's or a category's change is looked at only where it happened, and judges exactly as
// working out the whole view again does: the same dispatches and resyncs, the same sets.
TEST(ViewChangeCost, ChannelChangesAreJudgedWhereTheyHappen) {
    World world;
    // Created before the readers connect, so the later RoleAssigned hands Anna a role that grants
    // VIEW_CHANNEL.
    world.commit({core::RoleCreated{role(kViewer, Permissions::VIEW_CHANNEL)}});
    Reader piecewise{world.state(), world.anna};
    Reader whole{world.state(), world.anna};
    // This reader clears access before every event and so works out its whole view each time; the
    // piecewise one keeps its sets.
    whole.whole = true;
    const core::CategoryId kNew = 60;
    const auto hide = deny_for(core::OverrideTarget::everyone(), Permissions::VIEW_CHANNEL);
    const auto show_anna = allow_for(core::OverrideTarget::member(world.anna), Permissions::VIEW_CHANNEL);
    const std::vector<core::Event> script = {
        core::CategoryCreated{kNew, "neu"},
        core::ChannelCreated{61, kNew, "versteckt", core::ChannelKind::text, {hide}},
        core::CategoryOverridesUpdated{kNew, {hide}},                   // the empty-looking category goes
        core::ChannelOverridesUpdated{61, {show_anna}},                 // and comes back through its channel
        core::ChannelUpdated{61, kTextCategory, "versteckt"},           // which moves out
        core::ChannelUpdated{kText, kNew, "allgemein"},                 // another moves in
        core::CategoryOverridesUpdated{kNew, {}},
        core::CategoryOverridesUpdated{kNew, {hide, show_anna}},
        core::ChannelDeleted{kText},
        core::RoleAssigned{world.anna, in_category(kViewer, kNew)},
        core::ChannelCreated{62, std::nullopt, "oben", core::ChannelKind::voice, {}},
        core::ChannelDeleted{61},
    };
    for (std::size_t i = 0; i < script.size(); ++i) {
        // Failures report the script index they happened at.
        SCOPED_TRACE(i);
        world.commit({script[i]});
        piecewise.drain(world.state());
        whole.drain(world.state());
        // The expected sets are worked out from the community itself, under the same lock the
        // commits take.
        std::scoped_lock lock{world.state().community_mutex};
        EXPECT_EQ(piecewise.connection.channels, visible_channels(world.state().community, world.anna));
        EXPECT_EQ(piecewise.connection.categories, visible_categories(world.state().community, world.anna));
    }
    EXPECT_EQ(piecewise.seen, whole.seen);
    // One recompute per event for the whole reader, 12 in all.
    EXPECT_EQ(whole.connection.recomputes, script.size());
    EXPECT_EQ(piecewise.connection.recomputes, 2u) << "the first change and the role only";
    std::size_t resyncs = 0;
    for (const auto& seen : piecewise.seen) resyncs += seen.resync ? 1 : 0;
    EXPECT_GE(resyncs, 5u) << "the script changes what Anna sees in ways the events do not tell";
}

}  // namespace
}  // namespace corvane::server::gateway
