/*
 * Drives the SFU routing decisions. Each test parses an encoded datagram and hands it to
 * SfuRouter::route with a source address and a hand-set time. It then checks the outcome (Forward,
 * Reply, Drop with a reason, or Nothing) and the addresses written into targets. add_participant
 * issues a one-time ticket, and a participant is bound to an address only by a Hello carrying that
 * ticket. Time moves only when a test changes now, so ticket expiry, keyframe throttling and the
 * silence sweep are checked at their exact boundaries.
 */
#include "sfu/src/router.hpp"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::sfu {

// Printers for gtest failure messages: an address shows as a.b.c.d:port, a drop as its reason
// text.
void PrintTo(const SocketAddress& a, std::ostream* os) {
    *os << int{a.ip[0]} << '.' << int{a.ip[1]} << '.' << int{a.ip[2]} << '.' << int{a.ip[3]} << ':' << a.port;
}
void PrintTo(const Drop& d, std::ostream* os) { *os << "Drop " << to_string(d.reason); }

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

SocketAddress addr(std::uint8_t host) {
    return SocketAddress::ipv4({10, 0, 0, host}, static_cast<std::uint16_t>(40000 + host));
}

std::vector<std::uint8_t> hello(const Ticket& ticket) { return SfuPacket{Hello{ticket}}.encode(); }
// The first field is the claimed sender, which the router checks against the participant bound to
// the source address.
std::vector<std::uint8_t> audio(ParticipantId sender) {
    static const std::uint8_t frame[160] = {};
    return SfuPacket{Audio{sender, 1, 2, 3, frame}}.encode();
}
std::vector<std::uint8_t> video(ParticipantId sender, std::uint8_t stream) {
    return SfuPacket{Video{sender, stream, 0, 0, 0, 0, 0, {}}}.encode();
}
std::vector<std::uint8_t> keyframe(ParticipantId target, std::uint8_t stream) {
    return SfuPacket{KeyframeRequest{target, stream}}.encode();
}
// The fixed values 11 and 22 let pong() state the exact reply, a Pong echoing the same two values.
std::vector<std::uint8_t> ping() { return SfuPacket{Ping{11, 22}}.encode(); }
std::vector<std::uint8_t> bye() { return SfuPacket{Bye{}}.encode(); }

RouteOutcome drop(DropKind kind) { return Drop{DropReason{kind}}; }
RouteOutcome ack(ParticipantId id) { return Reply{SfuPacket{HelloAck{id}}}; }
RouteOutcome pong() { return Reply{SfuPacket{Pong{11, 22}}}; }

struct Member {
    ParticipantId id;
    Ticket ticket;
    SocketAddress addr;
};

// The router with a hand-moved clock: every decision sees `now`.
class RouterTest : public testing::Test {
protected:
    // The user is 100 + host, which is where the 101, 102 and 103 in the expected removals come
    // from.
    Member add(RoomId room, std::uint8_t host) {
        auto admission = router.add_participant(room, 100 + host, draw_ticket(), now);
        return {admission.participant, admission.ticket, addr(host)};
    }
    // Added and bound by its Hello.
    Member join(RoomId room, std::uint8_t host) {
        Member m = add(room, host);
        EXPECT_EQ(send(hello(m.ticket), m.addr), ack(m.id));
        return m;
    }
    RouteOutcome send(const std::vector<std::uint8_t>& datagram, const SocketAddress& from) {
        // Cleared first, so each assertion sees only the targets of this one datagram.
        targets.clear();
        return router.route(SfuPacket::parse(datagram), from, now, targets);
    }
    const SfuParticipant& participant(const Member& m) {
        const auto* p = router.participant(m.id);
        EXPECT_NE(p, nullptr);
        return *p;
    }

    SfuRouter router;
    // Starts an hour past the clock's zero, so a case can step back five seconds and stay above
    // zero.
    MonoTime now = MonoTime{} + std::chrono::hours(1);
    std::vector<SocketAddress> targets;
};

// Whether the Hello succeeds or fails, the ticket is not kept: ticket_count ends at zero.
TEST_F(RouterTest, TicketAdmitsOnceAndIsGoneWhateverTheOutcome) {
    Member a = add(1, 1);
    EXPECT_EQ(send(hello(a.ticket), a.addr), ack(a.id));
    EXPECT_EQ(participant(a).addr, a.addr);
    // Consumed: not even the same client from the same address gets in again.
    EXPECT_EQ(send(hello(a.ticket), a.addr), drop(DropKind::invalid_ticket));
    EXPECT_EQ(send(hello(draw_ticket()), addr(9)), drop(DropKind::invalid_ticket));
    EXPECT_EQ(router.ticket_count(), 0u);

    // A member that left before its client said Hello took its ticket along.
    Member gone = add(1, 2);
    ASSERT_TRUE(router.remove(gone.id));
    EXPECT_EQ(send(hello(gone.ticket), gone.addr), drop(DropKind::invalid_ticket));
}

TEST_F(RouterTest, TicketExpiresAfterThirtySeconds) {
    struct Case {
        const char* name;
        nanoseconds age;
        bool admitted;
    };
    const Case cases[] = {
        {"exactly 30 s", seconds(30), true},
        {"a moment later", seconds(30) + nanoseconds(1), false},
        {"clock went backwards", -seconds(5), true},
    };
    // Each case adds a member at issued, moves the clock by age and tries the Hello. It then
    // removes the member and resets the clock, so every case starts alike. The boundary is
    // inclusive: 30 s admits, 30 s plus 1 ns does not, and a negative age counts as fresh.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MonoTime issued = now;
        Member m = add(1, 1);
        now = issued + c.age;
        EXPECT_EQ(send(hello(m.ticket), m.addr), c.admitted ? ack(m.id) : drop(DropKind::invalid_ticket));
        EXPECT_EQ(router.ticket_count(), 0u);
        (void)router.remove(m.id);
        now = issued;
    }
}

// a, b and c join in that order with rising ids, so the target order a then b reflects id order.
// forwarded counts copies, not datagrams: 2 for c's audio, then 1 and 2 once b is deaf, giving 5.
TEST_F(RouterTest, AudioGoesToTheRoomInIdOrderButNotToTheDeafOrUnbound) {
    Member a = join(1, 1);
    Member b = join(1, 2);
    Member c = join(1, 3);
    Member unbound = add(1, 4);
    Member elsewhere = join(2, 5);
    (void)unbound;
    (void)elsewhere;

    EXPECT_EQ(send(audio(c.id), c.addr), RouteOutcome{Forward{}});
    EXPECT_EQ(targets, (std::vector{a.addr, b.addr}));
    EXPECT_EQ(router.forwarded(), 2u);

    // Deafened: hears nothing, is still heard.
    router.set_deafened(b.id, true);
    EXPECT_EQ(send(audio(a.id), a.addr), RouteOutcome{Forward{}});
    EXPECT_EQ(targets, (std::vector{c.addr}));
    EXPECT_EQ(send(audio(b.id), b.addr), RouteOutcome{Forward{}});
    EXPECT_EQ(targets, (std::vector{a.addr, c.addr}));
    EXPECT_EQ(router.forwarded(), 5u);
}

// The outcome is still Forward, but with zero copies forwarded stays at 0.
TEST_F(RouterTest, AloneInTheRoomForwardsToNobody) {
    Member a = join(1, 1);
    EXPECT_EQ(send(audio(a.id), a.addr), RouteOutcome{Forward{}});
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(router.forwarded(), 0u);
}

TEST_F(RouterTest, RefusedMediaStillRefreshesTheBoundSender) {
    Member a = join(1, 1);
    Member b = join(1, 2);
    router.set_muted(a.id, true);
    router.set_streams(a.id, std::vector<std::uint8_t>{1});
    const std::vector<WatchedStream> watch{{a.id, 1}};
    router.set_watching(b.id, watch);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        RouteOutcome outcome;
    };
    const Case cases[] = {
        {"audio claiming another sender", audio(b.id), drop(DropKind::spoofed)},
        {"video claiming another sender", video(b.id, 1), drop(DropKind::spoofed)},
        {"audio while muted", audio(a.id), drop(DropKind::muted)},
        {"video on a stream not allowed", video(a.id, 2), drop(DropKind::video_not_allowed)},
        {"keyframe request for an unwatched stream", keyframe(b.id, 1), drop(DropKind::not_watching)},
        // Mute concerns audio only.
        {"video while muted", video(a.id, 1), Forward{}},
        {"ping", ping(), pong()},
    };
    // Every case comes from a's bound address one second later. last_seen must equal the new now
    // even for refusals, so refused media still keeps a from being swept. The keyframe case fails
    // because a watches nothing of b.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        now += seconds(1);
        EXPECT_EQ(send(c.datagram, a.addr), c.outcome);
        EXPECT_EQ(participant(a).last_seen, now);
    }
    // Only the unit sends these; refusing them touches nothing.
    for (const auto& datagram : {SfuPacket{HelloAck{a.id}}.encode(), SfuPacket{Pong{1, 2}}.encode()}) {
        now += seconds(1);
        EXPECT_EQ(send(datagram, a.addr), drop(DropKind::unexpected));
        // last_seen keeps its earlier time, so these types do not keep a participant alive.
        EXPECT_NE(participant(a).last_seen, now);
    }
}

TEST_F(RouterTest, DatagramsFromUnboundAddressesAreUnknownSenders) {
    Member a = join(1, 1);
    Member pending = add(1, 2);  // has a ticket but never said Hello
    // Every type that needs a bound sender is refused from pending's address, even with a's id in
    // it, and a stays registered.
    for (const auto& datagram : {audio(a.id), video(a.id, 1), keyframe(a.id, 1), ping(), bye()}) {
        SCOPED_TRACE(testing::PrintToString(datagram[0]));
        EXPECT_EQ(send(datagram, pending.addr), drop(DropKind::unknown_sender));
    }
    EXPECT_NE(router.participant(a.id), nullptr);
}

// The ninth number is ignored, so eight streams fit (0 to 7) and stream 8 is refused. A copy goes
// only to bound watchers in the sender's room, and c's duplicate entry still gets one copy.
TEST_F(RouterTest, VideoReachesOnlyWatchersOfThatStream) {
    Member a = join(1, 1);
    Member b = join(1, 2);
    Member c = join(1, 3);
    Member d = join(1, 4);
    Member other_room = join(2, 5);
    // Nine stream numbers: the one past the slots is ignored.
    router.set_streams(a.id, std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8});
    const std::vector<WatchedStream> screen{{a.id, 1}};
    const std::vector<WatchedStream> camera{{a.id, 2}, {a.id, 2}};
    router.set_watching(b.id, screen);
    router.set_watching(c.id, camera);
    router.set_watching(d.id, screen);
    router.set_watching(other_room.id, screen);
    router.set_deafened(d.id, true);  // deafness does not stop video

    EXPECT_EQ(send(video(a.id, 1), a.addr), RouteOutcome{Forward{}});
    EXPECT_EQ(targets, (std::vector{b.addr, d.addr}));
    EXPECT_EQ(send(video(a.id, 2), a.addr), RouteOutcome{Forward{}});
    EXPECT_EQ(targets, (std::vector{c.addr}));
    EXPECT_EQ(send(video(a.id, 8), a.addr), drop(DropKind::video_not_allowed));
    EXPECT_EQ(router.forwarded(), 3u);

    // set_streams replaces the whole list: after {1}, stream 2 is refused, and an empty list
    // refuses every stream.
    router.set_streams(a.id, std::vector<std::uint8_t>{1});
    EXPECT_EQ(send(video(a.id, 2), a.addr), drop(DropKind::video_not_allowed));
    router.set_streams(a.id, {});
    EXPECT_EQ(send(video(a.id, 1), a.addr), drop(DropKind::video_not_allowed));
}

TEST_F(RouterTest, KeyframeRequestsAreThrottledPerTargetStream) {
    Member sender = join(1, 1);
    Member b = join(1, 2);
    Member c = join(1, 3);
    const std::vector<WatchedStream> both{{sender.id, 1}, {sender.id, 2}};
    router.set_watching(b.id, both);
    router.set_watching(c.id, both);

    // The request goes to the address of the stream's sender.
    EXPECT_EQ(send(keyframe(sender.id, 1), b.addr), RouteOutcome{Forward{}});
    EXPECT_EQ(targets, (std::vector{sender.addr}));
    const MonoTime first = now;
    // The throttle is kept per target and stream, across requesters: c asks for the same stream
    // 100 ms after b and is refused, while stream 2 passes.
    now = first + milliseconds(100);
    EXPECT_EQ(send(keyframe(sender.id, 1), c.addr), drop(DropKind::throttled));
    EXPECT_EQ(send(keyframe(sender.id, 2), c.addr), RouteOutcome{Forward{}});  // another stream
    // Throttled requests leave the clock alone: 300 ms counts from the last forwarded one.
    now = first + milliseconds(299);
    EXPECT_EQ(send(keyframe(sender.id, 1), c.addr), drop(DropKind::throttled));
    now = first + milliseconds(300);
    EXPECT_EQ(send(keyframe(sender.id, 1), c.addr), RouteOutcome{Forward{}});
    EXPECT_EQ(router.forwarded(), 3u);
}

// All three targets are watched, yet the request is refused for a member of another room, an
// unbound member and an id that does not exist.
TEST_F(RouterTest, KeyframeRequestNeedsABoundTargetInTheSameRoom) {
    Member requester = join(1, 1);
    Member other_room = join(2, 2);
    Member unbound = add(1, 3);
    const std::vector<WatchedStream> watch{{other_room.id, 1}, {unbound.id, 1}, {777, 1}};
    router.set_watching(requester.id, watch);
    for (ParticipantId target : {other_room.id, unbound.id, ParticipantId{777}}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(send(keyframe(target, 1), requester.addr), drop(DropKind::not_watching));
    }
}

TEST_F(RouterTest, HelloFromATakenAddressMovesTheBinding) {
    Member old = join(1, 1);
    Member b = join(1, 2);
    Member fresh = add(1, 3);
    // fresh says Hello from old's address: fresh takes the address, and old is left unbound rather
    // than removed.
    EXPECT_EQ(send(hello(fresh.ticket), old.addr), ack(fresh.id));
    EXPECT_FALSE(participant(old).addr);
    EXPECT_EQ(participant(fresh).addr, old.addr);

    // The address now belongs to fresh, so old's id sent from it counts as spoofing.
    EXPECT_EQ(send(audio(old.id), old.addr), drop(DropKind::spoofed));
    EXPECT_EQ(send(audio(fresh.id), old.addr), RouteOutcome{Forward{}});
    EXPECT_EQ(targets, (std::vector{b.addr}));  // the unbound old participant gets nothing

    // The old participant is swept once silent long enough, the others kept alive.
    now += seconds(10);
    // Pings from that address refresh fresh, not old. old's last_seen stays at its join time, so
    // 16 s later it is past the 15 s limit.
    EXPECT_EQ(send(ping(), old.addr), pong());
    EXPECT_EQ(send(ping(), b.addr), pong());
    now += seconds(6);
    const auto removed = router.sweep(now);
    EXPECT_EQ(removed, (std::vector{RemovedParticipant{1, 101, old.id}}));
}

TEST_F(RouterTest, SweepRemovesParticipantsSilentForMoreThanFifteenSeconds) {
    Member quiet = join(1, 1);
    Member chatty = join(1, 2);
    Member never_bound = add(1, 3);
    (void)never_bound;

    now += seconds(15);
    EXPECT_TRUE(router.sweep(now).empty());  // exactly 15 s survives
    EXPECT_EQ(send(ping(), chatty.addr), pong());
    // One nanosecond more removes quiet, and never_bound as well: a member that never said Hello
    // ages from when it was added.
    now += nanoseconds(1);
    auto removed = router.sweep(now);
    // Sorted by id so the check does not depend on the order sweep returns.
    std::ranges::sort(removed, {}, &RemovedParticipant::participant);
    EXPECT_EQ(removed, (std::vector{RemovedParticipant{1, 101, quiet.id}, RemovedParticipant{1, 103, never_bound.id}}));
    EXPECT_EQ(router.ticket_count(), 0u);
    EXPECT_EQ(send(audio(quiet.id), quiet.addr), drop(DropKind::unknown_sender));

    // A ping every ten seconds keeps a participant for good.
    for (int i = 0; i < 6; ++i) {
        now += seconds(10);
        EXPECT_EQ(send(ping(), chatty.addr), pong());
        EXPECT_TRUE(router.sweep(now).empty());
    }
}

TEST_F(RouterTest, ByeRemovesAtOnceAndLeavesNothingToSweep) {
    Member a = join(7, 1);
    // Bye removes the participant and its now empty room inside route, so the later sweep reports
    // nothing.
    EXPECT_EQ(send(bye(), a.addr), RouteOutcome{Nothing{}});
    EXPECT_EQ(router.participant(a.id), nullptr);
    EXPECT_FALSE(router.has_room(7));
    now += seconds(60);
    EXPECT_TRUE(router.sweep(now).empty());
    EXPECT_EQ(send(ping(), a.addr), drop(DropKind::unknown_sender));
}

TEST_F(RouterTest, RemoveDropsTheRoomWithItsLastMember) {
    Member a = join(7, 1);
    Member b = join(7, 2);
    // remove returns room, user and id. The room lives until its last member goes, and removing
    // again, or removing an unknown id, gives nullopt.
    EXPECT_EQ(router.remove(a.id), (RemovedParticipant{7, 101, a.id}));
    EXPECT_TRUE(router.has_room(7));
    EXPECT_EQ(router.remove(b.id), (RemovedParticipant{7, 102, b.id}));
    EXPECT_FALSE(router.has_room(7));
    EXPECT_EQ(router.remove(b.id), std::nullopt);
    EXPECT_EQ(router.remove(12345), std::nullopt);

    // The setters ignore ids they do not know.
    router.set_muted(b.id, true);
    router.set_deafened(b.id, true);
    router.set_streams(b.id, std::vector<std::uint8_t>{1});
    router.set_watching(b.id, {});
    EXPECT_EQ(router.participant(b.id), nullptr);
}

TEST_F(RouterTest, IdsWrapToOneAndSkipIdsStillInUse) {
    // Ids wrap from UINT32_MAX to 1, skipping 0.
    router.set_next_id(UINT32_MAX);
    Member last = add(1, 1);
    Member first = add(1, 2);
    EXPECT_EQ(last.id, UINT32_MAX);
    EXPECT_EQ(first.id, 1u);

    // Coming round again onto live ids 4294967295 and 1 must not overwrite them.
    router.set_next_id(UINT32_MAX);
    Member next = add(1, 3);
    EXPECT_EQ(next.id, 2u);
    // The earlier members keep their users and last's ticket still admits, so neither was
    // overwritten.
    EXPECT_EQ(participant(last).user, 101u);
    EXPECT_EQ(participant(first).user, 102u);
    EXPECT_EQ(send(hello(last.ticket), last.addr), ack(last.id));
}

TEST(DropReasonText, NamesTheReasonAndAnyParseError) {
    EXPECT_EQ(to_string(DropReason{DropKind::unknown_sender}), "UnknownSender");
    EXPECT_EQ(to_string(DropReason::malformed({PacketErrorKind::truncated})), "Malformed(Truncated)");
    EXPECT_EQ(to_string(DropReason::malformed({PacketErrorKind::version, 2})), "Malformed(Version(2))");
    EXPECT_EQ(to_string(DropReason{DropKind::video_not_allowed}), "VideoNotAllowed");
    // DropCounts prints as reason: count pairs; the expected string fixes the order of the
    // entries.
    const DropCounts counts{{DropReason{DropKind::throttled}, 1}, {DropReason{DropKind::invalid_ticket}, 3}};
    EXPECT_EQ(to_string(counts), "{InvalidTicket: 3, Throttled: 1}");
}

TEST(SharedRouterTest, DecidesWithTheInjectedClockAndCountsEachExactDrop) {
    MonoTime clock = MonoTime{} + std::chrono::hours(5);
    // SharedRouter reads time from the callable it is given, so moving clock moves its time.
    // decide takes raw bytes and parses them itself.
    SharedRouter shared{[&clock] { return clock; }};
    const Admission a = shared.add_participant(3, 42);
    std::vector<SocketAddress> targets;

    clock += seconds(31);  // the ticket outlived its 30 s
    EXPECT_EQ(shared.decide(hello(a.ticket), addr(1), targets), drop(DropKind::invalid_ticket));
    // An Audio header followed by only two bytes is truncated; the two identical drops are counted
    // under one key.
    const std::vector<std::uint8_t> truncated{0x43, 0, 0};
    EXPECT_EQ(shared.decide(truncated, addr(1), targets),
              RouteOutcome{Drop{DropReason::malformed({PacketErrorKind::truncated})}});
    EXPECT_EQ(shared.decide(truncated, addr(1), targets),
              RouteOutcome{Drop{DropReason::malformed({PacketErrorKind::truncated})}});
    // 0x83 has version bits 2 and type 3, so it fails on the version.
    const std::vector<std::uint8_t> version2{0x83};
    EXPECT_EQ(shared.decide(version2, addr(1), targets),
              RouteOutcome{Drop{DropReason::malformed({PacketErrorKind::version, 2})}});

    const auto stats = shared.stats();
    EXPECT_EQ(stats.forwarded, 0u);
    // Malformed drops are counted per exact parse error, so Version(2) and Truncated get separate
    // entries.
    EXPECT_EQ(to_string(stats.dropped), "{Malformed(Version(2)): 1, Malformed(Truncated): 2, InvalidTicket: 1}");

    // The sweep reads the same clock: the participant never bound and is long silent.
    EXPECT_EQ(shared.sweep(), (std::vector{RemovedParticipant{3, 42, a.participant}}));
}

}  // namespace
}  // namespace corvane::sfu
