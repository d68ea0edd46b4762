/*
 * Tests AppState::commit and its neighbours on a small hand-built world. commit is expected to
 * apply a batch of events, keep ServerData in step and record either a dirty flag or PendingWrites
 * per kind of event. It also publishes every event on the events broadcast with its own sequence
 * number. make_world builds a fresh world per case, and the table test compares the dirty flags,
 * pending writes and a per-case check of the data. Further tests cover the commit log cap, the
 * sequence numbers, the voice step, the setup token, set_owner, two ServerData helpers and now_ms.
 */
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/state/app_state.hpp"
#include "server/tests/log_capture.hpp"

namespace corvane::server {
namespace {

using core::Event;

// The channel and the conversation both serve as message containers, keyed by these ids in
// ServerData::messages.
constexpr core::ChannelId kChannel = 10;
constexpr core::ConversationId kConversation = 20;
constexpr core::UserId kAlice = 1, kBob = 2, kBotUser = 3;
constexpr core::InviteId kInvite = 70;

core::Profile profile(std::string name) {
    core::Profile p;
    p.username = std::move(name);
    return p;
}

// The timestamp is 1000 plus the id, so message 101 carries 1101, the value the bot statistics
// case expects as last_message_ms.
core::MessageCreated message(core::MessageId id, core::UserId author, core::Id container = kChannel) {
    core::MessageCreated e;
    e.message = id;
    e.channel = container;
    e.author = author;
    e.body = core::Plaintext{"hallo"};
    e.timestamp_ms = 1000 + id;
    return e;
}

// Always Alice's device 60 in kConversation, with commit bytes {1, 2, 3}, which the log case
// compares against.
core::ConversationCommitted committed(std::uint64_t epoch) {
    core::ConversationCommitted e;
    e.conversation = kConversation;
    e.sender = kAlice;
    e.device = 60;
    e.epoch = epoch;
    e.commit = {1, 2, 3};
    return e;
}

// Alice, Bob and a registered bot; a text channel with one message of Alice's, a conversation of
// Alice and Bob with a message and a commit, their devices, sessions, accounts, an invitation code,
// and a second bot that never redeemed its token.
std::shared_ptr<AppState> make_world() {
    AppState::Init init;
    init.community = core::Community::empty("Test");
    auto& community = init.community;
    // These events are applied to the community directly, before create, so they leave no pending
    // writes and use no sequence numbers.
    community.apply(core::MemberJoined{kAlice, profile("alice")});
    community.apply(core::MemberJoined{kBob, profile("bob")});
    community.apply(core::MemberJoined{kBotUser, profile("robo")});
    core::ChannelCreated channel;
    channel.channel = kChannel;
    channel.name = "allgemein";
    community.apply(channel);
    core::ConversationCreated conversation;
    conversation.actor = kAlice;
    conversation.conversation = core::Conversation{kConversation, {kAlice, kBob}, std::nullopt, 0};
    community.apply(conversation);

    auto& data = init.data;
    // Copies a MessageCreated event's fields into the stored Message form that
    // ServerData::messages holds.
    auto stored = [](core::MessageCreated e) {
        core::Message m;
        m.id = e.message;
        m.channel = e.channel;
        m.author = e.author;
        m.body = e.body;
        m.timestamp_ms = e.timestamp_ms;
        return m;
    };
    core::Message with_file = stored(message(100, kAlice));
    // Two attachments, so file_deleted of 500 can be seen leaving exactly 501 behind.
    with_file.attachments = {core::Attachment{500, "a.png", "image/png", 3}, core::Attachment{501, "b.png", "image/png", 4}};
    data.messages[kChannel] = {with_file};
    data.messages[kConversation] = {stored(message(200, kAlice, kConversation))};
    // One stored entry at epoch 0: one more commit makes the log 2 long, and a thousand more push
    // this entry out.
    data.commits[kConversation] = {core::CommitEntry{0, kAlice, 60, {9}, std::nullopt, {}}};
    // Only Alice and Bob have devices. The bot user's leaving keeps both, while Bob's ban drops
    // device 61.
    data.devices[60] = core::Device{kAlice, {1}, 0, {}};
    data.devices[61] = core::Device{kBob, {2}, 0, {}};
    // Each session is keyed by the hash of "token" plus the user id, so the tests look up
    // sha256("token3") for the bot user.
    for (core::UserId user : {kAlice, kBob, kBotUser}) {
        data.sessions[sha256("token" + std::to_string(user))] = core::Session{user, user, 0};
    }
    data.accounts["alice"] = core::Account{kAlice, "hash"};
    data.accounts["bob"] = core::Account{kBob, "hash"};
    data.accounts["robo"] = core::Account{kBotUser, "hash"};
    // The code is stored hashed and maps to kInvite, so revoking id 71 leaves it in place.
    data.invite_codes[sha256("ABCDE12345")] = kInvite;
    // Bot 50 is tied to kBotUser, which the member_left, bot_removed and bot statistics cases rely
    // on. Bot 51 has no user and must survive all of them.
    data.bots[50] = core::Bot{50, "robo", kAlice, 0, kBotUser, 5, {}};
    data.bots[51] = core::Bot{51, "neu", kAlice, 0, std::nullopt, std::nullopt, {}};
    return AppState::create(std::move(init));
}

// The three sets are the (container, message) pairs to write, the conversations with new commits,
// and the containers removed whole.
PendingWrites pending(std::set<std::pair<core::Id, core::MessageId>> messages, std::set<core::ConversationId> commits = {},
                      std::set<core::Id> removed = {}) {
    PendingWrites p;
    p.messages = std::move(messages);
    p.commits = std::move(commits);
    p.removed = std::move(removed);
    return p;
}

// A default-constructed check does nothing. Cases that pass {} get an empty std::function, which
// the loop skips.
struct Expectation {
    bool data_dirty = false;
    PendingWrites pending;
    std::function<void(const ServerData&)> check = [](const ServerData&) {};
};

struct CommitCase {
    const char* name;
    std::vector<Event> events;
    Expectation expected;
};

// Ids in stored order, so a case can assert that messages are kept sorted by id.
std::vector<core::MessageId> ids(const std::deque<core::Message>& list) {
    std::vector<core::MessageId> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
}

TEST(Commit, KeepsServerDataAndPendingWritesInStepPerKind) {
    core::Ban ban;
    ban.user = kBob;
    ban.username = "bob";
    core::FileDeleted file_deleted;
    file_deleted.file = 500;
    // thumbs and unthumbs name the same message, user and emoji, so the removal meets the entry
    // the addition made.
    core::ReactionAdded thumbs{100, kChannel, kBob, core::EmojiKey::unicode("👍")};
    core::ReactionRemoved unthumbs{100, kChannel, kBob, core::EmojiKey::unicode("👍")};

    const std::vector<CommitCase> cases = {
        {"member_left keeps sessions and account, drops the member's bot and orphaned devices",
         {core::MemberLeft{kBotUser}},
         {true, {}, [](const ServerData& d) {
              // The bot whose user left goes; bot 51, with no user, is kept.
              EXPECT_FALSE(d.bots.contains(50));
              EXPECT_TRUE(d.bots.contains(51));
              EXPECT_TRUE(d.sessions.contains(sha256("token3")));
              EXPECT_TRUE(d.accounts.contains("robo"));
              // The bot user had no device, so both devices stay.
              EXPECT_EQ(d.devices.size(), 2u);
          }}},
        {"bot_removed deletes sessions, account and bot record",
         {core::BotRemoved{kAlice, kBotUser}},
         {true, {}, [](const ServerData& d) {
              EXPECT_FALSE(d.bots.contains(50));
              EXPECT_TRUE(d.bots.contains(51));
              EXPECT_FALSE(d.sessions.contains(sha256("token3")));
              EXPECT_FALSE(d.accounts.contains("robo"));
          }}},
        {"member_banned ends sessions but keeps the account",
         {core::MemberBanned{kAlice, ban}},
         {true, {}, [](const ServerData& d) {
              EXPECT_FALSE(d.sessions.contains(sha256("token2")));
              EXPECT_TRUE(d.sessions.contains(sha256("token1")));
              EXPECT_TRUE(d.accounts.contains("bob"));
              // Device 61 was Bob's, while the conversation stays because Alice is still a member.
              EXPECT_FALSE(d.devices.contains(61)) << "the banned member's device goes";
              EXPECT_TRUE(d.messages.contains(kConversation)) << "Alice still takes part";
          }}},
        {"member_unbanned frees the user name",
         {core::MemberUnbanned{kAlice, kBob, 0}},
         {true, {}, [](const ServerData& d) {
              EXPECT_FALSE(d.sessions.contains(sha256("token2")));
              EXPECT_FALSE(d.accounts.contains("bob"));
              // Only the data flag is set; devices are untouched.
              EXPECT_EQ(d.devices.size(), 2u) << "no clean-up for an unban";
          }}},
        {"conversation_left by one keeps the conversation's rows",
         {core::ConversationLeft{kConversation, kAlice}},
         {false, {}, [](const ServerData& d) {
              // A single leaver changes no server data: no dirty flag and no pending writes.
              EXPECT_TRUE(d.messages.contains(kConversation));
              EXPECT_TRUE(d.commits.contains(kConversation));
          }}},
        {"conversation_left by the last drops its rows",
         {core::ConversationLeft{kConversation, kAlice}, core::ConversationLeft{kConversation, kBob}},
         {false, pending({}, {}, {kConversation}), [](const ServerData& d) {
              // Once the last member leaves, the conversation's messages and commits go and it is
              // recorded as removed, while the channel's messages stay.
              EXPECT_FALSE(d.messages.contains(kConversation));
              EXPECT_FALSE(d.commits.contains(kConversation));
              EXPECT_TRUE(d.messages.contains(kChannel));
          }}},
        {"channel_deleted drops its messages", {core::ChannelDeleted{kChannel}},
         {false, pending({}, {}, {kChannel}), [](const ServerData& d) { EXPECT_FALSE(d.messages.contains(kChannel)); }}},
        {"message_created by a bot counts without a dirty flag", {message(101, kBotUser)},
         {false, pending({{kChannel, 101}}), [](const ServerData& d) {
              // Bot 50 counts the message because its author is the bot's user; the time comes
              // from message(101) as 1000 + 101.
              EXPECT_EQ(d.bots.at(50).stats.messages_sent, 1u);
              EXPECT_EQ(d.bots.at(50).stats.last_message_ms, 1101u);
              EXPECT_EQ(ids(d.messages.at(kChannel)), (std::vector<core::MessageId>{100, 101}));
              EXPECT_TRUE(d.messages.at(kChannel).back().reactions.empty());
          }}},
        {"messages arriving out of id order are stored in id order", {message(105, kAlice), message(103, kBob)},
         {false, pending({{kChannel, 103}, {kChannel, 105}}), [](const ServerData& d) {
              // Arrival order 105 then 103 is stored as 100, 103, 105, and the pending set holds
              // both pairs.
              EXPECT_EQ(ids(d.messages.at(kChannel)), (std::vector<core::MessageId>{100, 103, 105}));
          }}},
        {"message in a container without stored messages", {message(300, kAlice, 30)},
         {false, pending({{30, 300}}), [](const ServerData& d) { EXPECT_EQ(d.messages.at(30).size(), 1u); }}},
        {"reaction_added twice lists the user once", {thumbs, thumbs},
         {false, pending({{kChannel, 100}}), [](const ServerData& d) {
              // The second identical reaction adds no second user, yet the message is still marked
              // once in pending.
              const auto& reactions = d.messages.at(kChannel).front().reactions;
              ASSERT_EQ(reactions.size(), 1u);
              EXPECT_EQ(reactions.front().users, (std::vector<core::UserId>{kBob}));
          }}},
        {"removing the last user removes the reaction", {thumbs, unthumbs},
         {false, pending({{kChannel, 100}}), [](const ServerData& d) {
              // Adding and then removing Bob leaves no empty reaction entry behind.
              EXPECT_TRUE(d.messages.at(kChannel).front().reactions.empty());
          }}},
        {"a reaction to an unknown message marks nothing",
         {core::ReactionAdded{999, kChannel, kBob, core::EmojiKey::custom(4)}}, {false, {}, {}}},
        {"invite_revoked drops the invitation's code", {core::InviteRevoked{kAlice, kInvite, kAlice}},
         {true, {}, [](const ServerData& d) { EXPECT_TRUE(d.invite_codes.empty()); }}},
        {"invite_revoked without a stored code still marks the data", {core::InviteRevoked{kAlice, 71, kAlice}},
         {true, {}, [](const ServerData& d) { EXPECT_EQ(d.invite_codes.size(), 1u); }}},
        {"file_deleted strips the attachment", {file_deleted},
         {false, pending({{kChannel, 100}}), [](const ServerData& d) {
              // Only attachment 501 remains on message 100, and that message is marked for
              // writing.
              const auto& attachments = d.messages.at(kChannel).front().attachments;
              ASSERT_EQ(attachments.size(), 1u);
              EXPECT_EQ(attachments.front().id, 501u);
          }}},
        {"conversation_committed appends to the log", {committed(4)},
         {false, pending({}, {kConversation}), [](const ServerData& d) {
              // Appended after the stored epoch-0 entry, with the conversation marked in pending
              // commits.
              ASSERT_EQ(d.commits.at(kConversation).size(), 2u);
              EXPECT_EQ(d.commits.at(kConversation).back().epoch, 4u);
              EXPECT_EQ(d.commits.at(kConversation).back().commit, (core::Bytes{1, 2, 3}));
          }}},
        {"structure changes touch no server data", {core::RoleDeleted{1}, core::CategoryCreated{5, "x"}},
         {false, {}, {}}},
    };
    // A fresh world per case keeps one case's changes out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = make_world();
        const auto before = state->data.messages;
        {
            // commit is called with community_mutex held, as in every test here.
            std::scoped_lock lock{state->community_mutex};
            state->commit(c.events);
        }
        // Per the table, changes to bots, sessions, accounts and invite codes set data_dirty,
        // while messages, commits and removed containers go to pending instead.
        EXPECT_EQ(state->data_dirty.load(), c.expected.data_dirty);
        EXPECT_FALSE(state->community_dirty.load()) << "the caller sets it, never the commit";
        EXPECT_EQ(state->pending, c.expected.pending);
        if (c.expected.check) c.expected.check(state->data);
    }
}

// The stored epoch-0 entry plus 1000 new ones is 1001 entries; with the cap at 1000, epochs 1 to
// 1000 remain.
TEST(Commit, CommitLogKeepsTheNewestThousand) {
    auto state = make_world();
    std::vector<Event> events;
    for (std::uint64_t epoch = 1; epoch <= 1000; ++epoch) events.emplace_back(committed(epoch));
    std::scoped_lock lock{state->community_mutex};
    state->commit(std::move(events));
    const auto& log = state->data.commits.at(kConversation);
    ASSERT_EQ(log.size(), 1000u);
    EXPECT_EQ(log.front().epoch, 1u) << "the stored entry of epoch 0 was pushed out";
    EXPECT_EQ(log.back().epoch, 1000u);
    // The conversation's epoch is expected to be one past the last committed epoch, 1000.
    EXPECT_EQ(state->community.conversations.at(kConversation).epoch, 1001u);
}

// Message 101 is committed before anyone subscribes and still takes sequence number 1, and the
// empty commit takes none. The next three events therefore get 2, 3 and 4, and next_seq ends at 5.
TEST(Commit, PublishesEachEventWithRisingSequenceNumbers) {
    auto state = make_world();
    {
        std::scoped_lock lock{state->community_mutex};
        state->commit({message(101, kAlice)});  // nobody listens: the number is used all the same
        state->commit({});
    }
    auto receiver = state->events.subscribe();
    {
        std::scoped_lock lock{state->community_mutex};
        state->commit({message(102, kAlice), core::MemberLeft{kBob}, message(103, kAlice)});
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> seen;
    for (;;) {
        // Stops at the first result that is not a value, the Empty after the third event.
        auto received = receiver.try_recv();
        auto* value = std::get_if<EventChannel::Value>(&received);
        if (!value) break;
        seen.emplace_back((*value)->seq, (*value)->event.index());
    }
    // The second number is the event's position in the Event variant: 15 for the two messages, 1
    // for member_left.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::size_t>>{{2, 15}, {3, 1}, {4, 15}}));
    EXPECT_EQ(state->next_seq.load(), 5u);
}

// voice_mutex is held only while seeding the room. The commit of a profile update is then expected
// to leave the stale may_stream flag as it was.
TEST(Commit, VoiceStepLeavesRoomsAloneWithoutForwardingUnit) {
    auto state = make_world();
    {
        std::scoped_lock lock{state->voice_mutex};
        VoiceMember member;
        member.user = kAlice;
        member.may_stream = true;  // stale: Alice has no voice state
        state->voice.rooms[kChannel].members.push_back(member);
    }
    std::scoped_lock lock{state->community_mutex};
    state->commit({core::ProfileUpdated{kAlice, profile("alice2")}});
    EXPECT_TRUE(state->voice.rooms.at(kChannel).members.front().may_stream);
}

// With no owner, create replaces any stored token with a new one of 64 characters; with an owner
// set, none is kept at all.
TEST(AppState, SetupTokenOnlyWithoutOwnerAndNeverCarriedOver) {
    AppState::Init fresh;
    fresh.community = core::Community::empty("Neu");
    fresh.data.setup_token = "old";
    auto state = AppState::create(std::move(fresh));
    ASSERT_TRUE(state->data.setup_token);
    EXPECT_EQ(state->data.setup_token->size(), 64u);
    EXPECT_NE(*state->data.setup_token, "old");

    AppState::Init owned;
    owned.community = core::Community::empty("Alt");
    owned.community.server.owner = 7;
    owned.data.setup_token = "old";
    EXPECT_FALSE(AppState::create(std::move(owned))->data.setup_token);
}

// The capture's filter enables debug for the state target, so both log lines are seen. Ids 1 to 5
// are taken by the seeded community and next_id is 6, matching the new owner's id. set_owner is
// called here without taking community_mutex first.
TEST(AppState, SetOwnerCommitsTheJoining) {
    testing::LogCapture capture{"corvane_server::state=debug"};
    AppState::Init init;
    init.community = core::Community::seeded("Neu", core::JoinPolicy::invite, {1, 2, 3, 4, 5});
    init.next_id = 6;
    auto state = AppState::create(std::move(init));
    auto receiver = state->events.subscribe();
    state->set_owner(6, profile("erste"));
    EXPECT_EQ(state->community.server.owner, 6u);
    EXPECT_TRUE(state->community_dirty.load());
    EXPECT_TRUE(state->community.members.contains(6));
    std::vector<std::size_t> kinds;
    for (auto r = receiver.try_recv(); std::holds_alternative<EventChannel::Value>(r); r = receiver.try_recv()) {
        kinds.push_back(std::get<EventChannel::Value>(r)->event.index());
    }
    // Position 0 in the Event variant is member_joined and 7 is role_assigned.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 7})) << "member_joined, then role_assigned of the default role";
    EXPECT_EQ(capture.text(),
              "info corvane_server::state: „erste“ ist jetzt Owner dieser Instanz\n"
              "debug corvane_server::state: Owner hat die Benutzer-ID 6\n");
}

// bot_holds_username is true only for a bot with no user yet, compared byte for byte.
// drop_bot_of_user(33) removes the one bot tied to user 33.
TEST(ServerData, BotNamesAndPendingRestore) {
    ServerData data;
    EXPECT_FALSE(data.bot_holds_username("neu"));
    data.bots[1] = core::Bot{1, "neu", 9, 0, std::nullopt, std::nullopt, {}};
    data.bots[2] = core::Bot{2, "fertig", 9, 0, 33, 1, {}};
    EXPECT_TRUE(data.bot_holds_username("neu"));
    EXPECT_FALSE(data.bot_holds_username("Neu")) << "names are compared byte for byte";
    EXPECT_FALSE(data.bot_holds_username("fertig")) << "a registered bot's account holds its name";
    data.drop_bot_of_user(33);
    EXPECT_EQ(data.bots.size(), 1u);

    // restore merges the given writes into the current ones: the result holds every entry of both,
    // each once.
    PendingWrites current = pending({{1, 2}}, {5});
    current.restore(pending({{1, 2}, {1, 3}}, {5, 6}, {8}));
    EXPECT_EQ(current, pending({{1, 2}, {1, 3}}, {5, 6}, {8}));
}

// now_ms must read the Unix clock in milliseconds, at or after a reading taken just before and
// less than a second later.
TEST(NowMs, IsUnixMilliseconds) {
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const auto now = now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 1000u);
}

}  // namespace
}  // namespace corvane::server
