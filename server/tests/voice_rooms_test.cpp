/*
 * Exercises the voice room state against a real shared router: a join needs an attached link and
 * admits one participant per call, leaves and moves hand the group over to the next member, key
 * packages and commits pass only between the leader and members outside the group, and watch
 * requests change the router's watching list. Each test or case builds a fresh World, so nothing
 * carries over. The Addressed lists pair a connection id with the message it should receive, in
 * send order.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/state/voice_rooms.hpp"
#include "server/src/voice/rooms.hpp"
#include "sfu/src/router.hpp"

namespace corvane::server::voice {
namespace {

// Two channels, so a test can tell a move or a wrong-channel request from one in the lobby.
constexpr core::ChannelId kLobby = 100;
constexpr core::ChannelId kOther = 200;

// Rooms linked to a real unit, so every join shows up as a participant there.
struct World {
    VoiceRooms rooms;
    std::shared_ptr<sfu::SharedRouter> router = std::make_shared<sfu::SharedRouter>();
    // Without this link join refuses, as the first test checks.
    World() { rooms.sfu = SfuLink{"127.0.0.1:8641", router}; }

    Addressed join(std::uint64_t connection, core::UserId user, core::ChannelId channel = kLobby,
                   bool muted = false, bool deafened = false) {
        // The result is either the addressed messages or a refusal; a refusal fails the calling
        // test here and yields an empty list.
        auto joined = voice::join(rooms, connection, user, channel, muted, deafened);
        EXPECT_TRUE(joined.has_value());
        return joined ? std::move(joined.value()) : Addressed{};
    }
    const VoiceRoom& room(core::ChannelId channel = kLobby) const { return rooms.rooms.at(channel); }
    bool in_unit(std::uint32_t participant) const {
        // Asks the router under inspect whether it still knows this participant id; participant
        // returns null for an id the router has dropped.
        return router->inspect([&](const sfu::SfuRouter& r) { return r.participant(participant) != nullptr; });
    }
};

const VoiceMessage::Ready& ready_of(const Addressed& messages) {
    // A join's answer ends with Ready, so the last message is taken; std::get throws if it holds
    // another alternative.
    return std::get<VoiceMessage::Ready>(messages.back().second.value);
}

core::Bytes bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

// With no link set, the refusal leaves both the room map and the connection map empty.
TEST(VoiceRooms, JoinWithoutUnitIsRefusedAndChangesNothing) {
    VoiceRooms rooms;
    auto joined = join(rooms, 1, 10, kLobby, false, false);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().text(), "Voice ist auf diesem Server nicht eingerichtet");
    EXPECT_TRUE(rooms.rooms.empty());
    EXPECT_TRUE(rooms.connection_rooms.empty());
}

TEST(VoiceRooms, JoinAdmitsOneParticipantPerJoinWithTheTicketItAnnounces) {
    World w;
    // The first member of an empty room is told to create the group and counts as in it at once;
    // the muted and deafened flags reach the router's participant unchanged.
    const auto first = w.join(1, 10, kLobby, /*muted=*/true, /*deafened=*/false);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first, 1u);
    const VoiceMessage::Ready& ready = ready_of(first);
    EXPECT_EQ(ready.channel, kLobby);
    EXPECT_EQ(ready.sfu, "127.0.0.1:8641");
    EXPECT_TRUE(ready.create_group);
    EXPECT_TRUE(w.room().members[0].in_group);
    // The unit holds exactly the announced ticket: no second one drawn behind our back.
    w.router->inspect([&](const sfu::SfuRouter& r) {
        EXPECT_EQ(r.ticket_count(), 1u);
        const auto* p = r.participant(ready.participant);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ticket, ready.ticket);
        EXPECT_TRUE(p->muted);
        EXPECT_FALSE(p->deafened);
        EXPECT_EQ(p->room, kLobby);
        EXPECT_EQ(p->user, 10u);
    });

    // A later joiner finds a group already there, so it is not told to create one, is not in the
    // group until welcomed, and gets its own ticket.
    const auto second = w.join(2, 20);
    EXPECT_FALSE(ready_of(second).create_group);
    EXPECT_FALSE(w.room().members[1].in_group);
    EXPECT_NE(ready_of(second).ticket, ready.ticket);
}

// A second join of the same user (another connection) or of the same connection (another
// channel) ends the earlier place first: its room gets the hand-over, then `ready`.
TEST(VoiceRooms, RejoinEndsTheEarlierPlaceFirst) {
    struct Case {
        const char* name;
        std::uint64_t connection;
        core::UserId user;
        core::ChannelId channel;
    };
    // Both cases give user 10 a new place: first from connection 3 in the same channel, then from
    // connection 1 in the other channel.
    const Case cases[] = {
        {"same user, other connection, same channel", 3, 10, kLobby},
        {"same connection, other channel", 1, 10, kOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const auto old_ready = ready_of(w.join(1, 10));
        w.join(2, 20);
        // Ending the earlier place removes its participant from the router; the rejoin gets a
        // fresh participant id.
        const auto messages = w.join(c.connection, c.user, c.channel);
        // 10 led the group; 20 was not in it yet, so 20 creates a new one, then `ready`.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], (std::pair<std::uint64_t, VoiceMessage>{2, VoiceMessage::CreateGroup{kLobby}}));
        EXPECT_EQ(messages[1].first, c.connection);
        EXPECT_NE(ready_of(messages).participant, old_ready.participant);
        EXPECT_FALSE(w.in_unit(old_ready.participant));
        EXPECT_TRUE(w.in_unit(ready_of(messages).participant));
        const auto places = connections_of(w.rooms, 10);
        ASSERT_EQ(places.size(), 1u);
        EXPECT_EQ(places[0], (std::pair<std::uint64_t, core::ChannelId>{c.connection, c.channel}));
        // Connection 1 keeps an entry only in the second case, where it is the connection that
        // rejoined; in the first it left voice entirely.
        EXPECT_EQ(w.rooms.connection_rooms.count(1), c.connection == 1 ? 1u : 0u);
    }
}

TEST(VoiceRooms, LeaveHandsTheGroupOver) {
    // Members 10 (leader), 20, 30, 40 join in this order on connections 1..4; `grouped` are
    // welcomed into the group, `waiting` have a key package pending. Then `leaving` goes.
    struct Case {
        const char* name;
        std::vector<core::UserId> grouped;
        std::vector<core::UserId> waiting;
        std::uint64_t leaving;
        Addressed expected;
    };
    // In case one, 20 takes over inside the group, removes 10 and adds 30 then 40, sorted by user
    // though they waited as 40, 30. In case two, 20 takes over outside the group, so it creates
    // one, its own waiting package is dropped and only 30 is added.
    const Case cases[] = {
        {"leader goes, next is grouped: remove the old leader, add the waiting in user order",
         {20},
         {40, 30},
         1,
         {{2, VoiceMessage::RemoveMember{kLobby, 10}},
          {2, VoiceMessage::AddMember{kLobby, 30, bytes("kp30")}},
          {2, VoiceMessage::AddMember{kLobby, 40, bytes("kp40")}}}},
        {"leader goes, next is not grouped: it creates a group and adds the others waiting",
         {},
         {20, 30},
         1,
         {{2, VoiceMessage::CreateGroup{kLobby}}, {2, VoiceMessage::AddMember{kLobby, 30, bytes("kp30")}}}},
        {"a grouped member goes: the leader removes it", {20, 30}, {}, 3, {{1, VoiceMessage::RemoveMember{kLobby, 30}}}},
        {"a waiting member goes: nobody is told", {}, {30}, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const core::UserId users[] = {10, 20, 30, 40};
        // Connections are numbered so that connection = user / 10, e.g. user 30 on connection 3;
        // the loops and checks below rely on that.
        for (std::uint64_t i = 0; i < 4; ++i) w.join(i + 1, users[i]);
        for (core::UserId u : c.waiting) {
            const std::uint64_t connection = u / 10;
            // A waiting member's key package is "kp" plus its user id, the exact bytes the
            // expected AddMember messages carry.
            ASSERT_TRUE(forward_key_package(w.rooms, connection, kLobby, bytes("kp" + std::to_string(u))));
        }
        for (core::UserId u : c.grouped) {
            const std::uint64_t connection = u / 10;
            ASSERT_TRUE(forward_key_package(w.rooms, connection, kLobby, bytes("kp")));
            // Putting a member in the group takes its key package and then the leader's commit
            // with a welcome for it.
            ASSERT_TRUE(forward_commit(w.rooms, 1, kLobby, bytes("c"), Welcome{u, bytes("w")}));
        }
        const auto left = w.rooms.leave(c.leaving);
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(left->user, c.leaving * 10);
        EXPECT_EQ(left->channel, kLobby);
        EXPECT_EQ(left->messages, c.expected);
        // After any leave the front member, old or new leader, is in the group and has no key
        // package waiting.
        EXPECT_TRUE(w.room().members.front().in_group);
        EXPECT_FALSE(w.room().pending_key_packages.contains(c.leaving * 10));
        EXPECT_FALSE(w.room().pending_key_packages.contains(w.room().members.front().user));
    }
}

TEST(VoiceRooms, LastLeaveRemovesTheRoomAndARejoinStartsANewGroup) {
    World w;
    const auto ready = ready_of(w.join(1, 10));
    const auto left = w.rooms.leave(1);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->messages.empty());
    // The last leave deletes the room from the state and from the router, and sends no messages
    // since nobody remains.
    EXPECT_TRUE(w.rooms.rooms.empty());
    EXPECT_FALSE(w.in_unit(ready.participant));
    EXPECT_FALSE(w.router->inspect([](const sfu::SfuRouter& r) { return r.has_room(kLobby); }));
    EXPECT_FALSE(w.rooms.leave(1).has_value()) << "a second leave finds nothing";
    // Since the room was deleted, the next joiner starts the group afresh.
    EXPECT_TRUE(ready_of(w.join(2, 20)).create_group);
}

TEST(VoiceRooms, MoveLeavesWithHandOverAndTellsTheMovedConnectionLast) {
    World w;
    w.join(1, 10);
    w.join(2, 20);
    ASSERT_TRUE(forward_key_package(w.rooms, 2, kLobby, bytes("kp")));
    ASSERT_TRUE(forward_commit(w.rooms, 1, kLobby, bytes("c"), Welcome{20, bytes("w")}));
    const auto moved = move_user(w.rooms, 10, kOther);
    ASSERT_TRUE(moved.has_value());
    // 20 was welcomed before the move, so as the new front member it only removes 10 instead of
    // creating a group.
    EXPECT_EQ(moved->messages, (Addressed{{2, VoiceMessage::RemoveMember{kLobby, 10}}, {1, VoiceMessage::Moved{kLobby, kOther}}}));
    EXPECT_FALSE(w.rooms.rooms.contains(kOther)) << "the client joins the target itself";
    EXPECT_TRUE(connections_of(w.rooms, 10).empty());
    // User 10 is in no room any more, so a second move finds nothing to move.
    EXPECT_FALSE(move_user(w.rooms, 10, kOther).has_value());
}

TEST(VoiceRooms, KeyPackagesGoToTheLeaderOnlyFromMembersOutsideTheGroup) {
    World w;
    w.join(1, 10);
    w.join(2, 20);
    w.join(3, 30, kOther);
    // 20 is outside the group, so its key package goes as AddMember to connection 1, the leader's.
    EXPECT_EQ(forward_key_package(w.rooms, 2, kLobby, bytes("a")).value(),
              (Addressed{{1, VoiceMessage::AddMember{kLobby, 20, bytes("a")}}}));
    // Sent again: replaces the waiting one, and the leader hears of it again.
    EXPECT_EQ(forward_key_package(w.rooms, 2, kLobby, bytes("b")).value(),
              (Addressed{{1, VoiceMessage::AddMember{kLobby, 20, bytes("b")}}}));
    EXPECT_EQ(w.room().pending_key_packages.at(20), bytes("b"));

    // The leader is in the group already; connection 2 is not in kOther; connection 9 never
    // joined.
    EXPECT_EQ(forward_key_package(w.rooms, 1, kLobby, bytes("x")).error(), VoiceError::already_member());
    EXPECT_EQ(forward_key_package(w.rooms, 2, kOther, bytes("x")).error(), VoiceError::not_in_channel());
    EXPECT_EQ(forward_key_package(w.rooms, 9, kLobby, bytes("x")).error(), VoiceError::not_in_channel());
    EXPECT_EQ(w.room().pending_key_packages.at(20), bytes("b")) << "refusals change nothing";
}

TEST(VoiceRooms, CommitsComeOnlyFromTheLeaderAndWelcomeOnlyWaitingMembers) {
    World w;
    w.join(1, 10);
    w.join(2, 20);
    w.join(3, 30);
    w.join(4, 40);
    // Alone in the group: no commit copies, but the welcome for a waiting member goes out.
    ASSERT_TRUE(forward_key_package(w.rooms, 2, kLobby, bytes("kp20")));
    // Only 10 is in the group, so the commit has no recipients; the welcome goes to 20, which then
    // counts as in the group with no package waiting.
    EXPECT_EQ(forward_commit(w.rooms, 1, kLobby, bytes("c1"), Welcome{20, bytes("w20")}).value(),
              (Addressed{{2, VoiceMessage::Welcome{kLobby, bytes("w20")}}}));
    EXPECT_TRUE(w.room().members[1].in_group);
    EXPECT_FALSE(w.room().pending_key_packages.contains(20));

    // 30 has no waiting key package: its welcome is dropped, the commit still goes to 20.
    EXPECT_EQ(forward_commit(w.rooms, 1, kLobby, bytes("c2"), Welcome{30, bytes("w30")}).value(),
              (Addressed{{2, VoiceMessage::Commit{kLobby, 10, bytes("c2")}}}));
    EXPECT_FALSE(w.room().members[2].in_group);

    // A welcome for a user whose key package waited but who has left: dropped with the leave.
    ASSERT_TRUE(forward_key_package(w.rooms, 4, kLobby, bytes("kp40")));
    ASSERT_TRUE(w.rooms.leave(4));
    // 40's pending key package vanished with its leave, so Welcome{40} finds nothing to match.
    EXPECT_EQ(forward_commit(w.rooms, 1, kLobby, bytes("c3"), Welcome{40, bytes("w40")}).value(),
              (Addressed{{2, VoiceMessage::Commit{kLobby, 10, bytes("c3")}}}));

    // Connection 2 is grouped but not the leader; connection 1 is in kLobby only.
    EXPECT_EQ(forward_commit(w.rooms, 2, kLobby, bytes("c"), std::nullopt).error(), VoiceError::not_leader());
    EXPECT_EQ(forward_commit(w.rooms, 1, kOther, bytes("c"), std::nullopt).error(), VoiceError::not_in_channel());
    EXPECT_EQ(VoiceError::not_leader().text(), "nur der Leader darf die Gruppe ändern");
}

TEST(VoiceRooms, WatchingUpdatesTheUnitAndAsksForAKeyframeOnlyWhenTheSourceMaySend) {
    World w;
    const auto a = ready_of(w.join(1, 10)).participant;
    const auto b = ready_of(w.join(2, 20)).participant;
    w.join(3, 30, kOther);
    w.rooms.rooms.at(kLobby).members[1].may_video = true;  // 20 may send camera, not screen

    auto watching = [&] {
        return w.router->inspect([&](const sfu::SfuRouter& r) { return r.participant(a)->watching; });
    };
    // Watching a camera the source may send yields a keyframe request to the source's connection
    // 2, and the router lists stream 2 of b, so camera is stream 2 there.
    EXPECT_EQ(watch_video(w.rooms, 1, 20, VideoSource::camera, true).value(),
              (Addressed{{2, VoiceMessage::KeyframeRequest{kLobby, VideoSource::camera}}}));
    EXPECT_EQ(watching(), (std::vector<sfu::WatchedStream>{{b, 2}}));
    EXPECT_TRUE(watch_video(w.rooms, 1, 20, VideoSource::camera, true).value().empty()) << "already watched";
    // The screen is still added to the router's list as stream 1; only the keyframe request is
    // withheld.
    EXPECT_TRUE(watch_video(w.rooms, 1, 20, VideoSource::screen, true).value().empty()) << "may not stream";
    EXPECT_EQ(watching(), (std::vector<sfu::WatchedStream>{{b, 1}, {b, 2}}));
    EXPECT_TRUE(watch_video(w.rooms, 1, 20, VideoSource::screen, false).value().empty());
    EXPECT_EQ(watching(), (std::vector<sfu::WatchedStream>{{b, 2}}));
    // Watching oneself changes nothing: the member's watched set still holds only 20's camera.
    EXPECT_TRUE(watch_video(w.rooms, 1, 10, VideoSource::camera, true).value().empty()) << "oneself";
    EXPECT_EQ(w.room().members[0].watched.size(), 1u);

    // 30 is in kOther, not the watcher's channel; connection 9 is in no room.
    EXPECT_EQ(watch_video(w.rooms, 1, 30, VideoSource::camera, true).error(), VoiceError::not_in_channel());
    EXPECT_EQ(watch_video(w.rooms, 9, 20, VideoSource::camera, true).error(), VoiceError::not_in_channel());
}

}  // namespace
}  // namespace corvane::server::voice
