/*
 * End-to-end tests of the WebSocket gateway, run over real sockets against a server built by
 * GatewayWorld and driven with GatewayClient. They cover handshake refusals, the rules for the
 * first message, the identify and heartbeat deadlines, session revocation, intent filtering with
 * gaps in the sequence numbers, moderation closes, lag and stalled-write drops, resync after a
 * role change, overlong frames and bot connection statistics. Most closing paths are checked
 * through expect_closed_with. Timed tests pass a short heartbeat interval to GatewayWorld and
 * compare elapsed time against lower bounds that leave room for timer slack.
 */
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/events.hpp"
#include "server/src/gateway/upgrade.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/gateway_world.hpp"
#include "server/tests/log_capture.hpp"

namespace corvane::server::testing {
namespace {

using namespace std::chrono_literals;

// Waits up to two seconds for a condition another thread makes true.
template <class Pred>
bool eventually(Pred pred) {
    // 200 polls 10 ms apart; the last check after the loop catches a condition that became true
    // during the final sleep.
    for (int i = 0; i < 200; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Expects the server's full closing sequence: exactly one more message, the invalid_session with
// this reason, then the end of the stream, with the Close frame carrying this code and reason. A
// failed ASSERT returns only from this helper, so the calling test goes on.
void expect_closed_with(GatewayClient& client, std::uint16_t code, std::string_view reason) {
    auto message = client.read();
    ASSERT_TRUE(message) << "closed without invalid_session";
    EXPECT_EQ(*message, invalid_session_text(reason));
    // This failed read is what records closed() on the client.
    EXPECT_FALSE(client.read());
    ASSERT_TRUE(client.closed());
    EXPECT_EQ(client.closed()->code, code);
    EXPECT_EQ(client.closed()->reason, reason);
}

// One first message sent after hello. An empty text selects a binary frame, because no text case
// is empty.
struct FirstMessageCase {
    std::string_view name;
    std::string text;  // empty: a binary frame
    std::uint16_t code;
    std::string_view reason;
};

TEST(Gateway, FirstMessagesThatAreNoValidIdentifyCloseWithTheirCode) {
    GatewayWorld world;
    auto member = world.add_member("anna");
    // Version 2 is refused with 4002 whether the token is unknown or valid, which shows the
    // version is checked before the token is looked up.
    const FirstMessageCase cases[] = {
        {"heartbeat first", R"({"op":"heartbeat","d":{}})", 4006, "zuerst Identify senden"},
        {"not a client message", "hello", 4006, "ungültige Nachricht"},
        {"binary frame", "", 4006, "Binärnachrichten werden nicht unterstützt"},
        {"unknown token", identify_text("nope"), 4001, "Token ungültig"},
        {"version before token", identify_text("nope", kAllIntents, 2), 4002, "Protokollversion wird nicht unterstützt"},
        {"version with a good token", identify_text(member.token, kAllIntents, 2), 4002,
         "Protokollversion wird nicht unterstützt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case, so one close cannot affect the next case.
        GatewayClient client{world.port()};
        // Hello arrives unprompted on connect, with GatewayWorld's default interval of 30000 ms.
        auto hello = client.read();
        ASSERT_TRUE(hello);
        EXPECT_EQ(*hello, R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":30000}})");
        if (c.text.empty()) {
            client.send_binary("\x01\x02");
        } else {
            client.send(c.text);
        }
        expect_closed_with(client, c.code, c.reason);
    }
}

// Plain HTTP requests to /gateway: a GET without upgrade headers gets 400, a POST gets 405, and an
// upgrade asking for WebSocket version 12 gets 400.
TEST(Gateway, HandshakeRefusals) {
    GatewayWorld world;
    // The three headers an upgrade carries. The version header is added separately so that it
    // alone varies.
    const std::vector<std::pair<std::string, std::string>> upgrade_headers = {
        {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto plain = world.server().send("GET", "/gateway");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400u);
    auto post = world.server().send("POST", "/gateway");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405u);
    auto headers = upgrade_headers;
    headers.emplace_back("Sec-WebSocket-Version", "12");
    auto old_version = world.server().send("GET", "/gateway", headers);
    ASSERT_TRUE(old_version);
    EXPECT_EQ(old_version->status, 400u);
}

// With a 400 ms interval, a silent client is closed after one interval. Each ping restarts that
// deadline: 3 × 250 ms of pings plus one 400 ms interval is about 1150 ms, checked against 1000
// ms.
TEST(Gateway, IdentifyDeadlineIsOneIntervalAndRestartsOnPing) {
    GatewayWorld world{400};
    {
        GatewayClient silent{world.port()};
        ASSERT_TRUE(silent.read());
        const auto started = std::chrono::steady_clock::now();
        expect_closed_with(silent, 4003, "kein Identify erhalten");
        // 350 ms rather than 400 ms leaves room for timer slack.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
    }
    GatewayClient pinging{world.port()};
    ASSERT_TRUE(pinging.read());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(250ms);
        // A WebSocket control ping, not a heartbeat op, and it is still enough to restart the
        // identify deadline.
        pinging.ping();
    }
    expect_closed_with(pinging, 4003, "kein Identify erhalten");
    // Three pings 250 ms apart kept it open well past one interval.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
}

// Heartbeats every 200 ms, each answered with an ack, keep the connection open. Once they stop,
// the close comes after the deadline of two intervals, 600 ms.
TEST(Gateway, HeartbeatsKeepTheConnectionAndTheirAbsenceClosesIt) {
    GatewayWorld world{300};
    auto member = world.add_member("anna");
    GatewayClient client{world.port()};
    client.identify(member);
    for (int i = 0; i < 5; ++i) {  // 5 × 200 ms: far past the first deadline of 600 ms
        std::this_thread::sleep_for(200ms);
        client.heartbeat();
        EXPECT_EQ(client.read(), std::optional<std::string>{R"({"op":"heartbeat_ack"})"});
    }
    const auto started = std::chrono::steady_clock::now();
    expect_closed_with(client, 4004, "kein Heartbeat");
    // 500 ms is the 600 ms deadline less slack, timed from the last ack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
}

TEST(Gateway, RevokedSessionEndsAtItsNextHeartbeat) {
    GatewayWorld world;
    auto member = world.add_member("anna");
    GatewayClient client{world.port()};
    client.identify(member);
    {
        // The session is removed under data_mutex, keyed by the token's hash as add_member stored
        // it.
        std::scoped_lock lock{world.state().data_mutex};
        world.state().data.sessions.erase(sha256(member.token));
    }
    world.post_message(member.user, "still open");  // the connection lives on until the heartbeat
    // Deleting the session does not reach an open connection; only the next heartbeat checks it
    // again.
    EXPECT_TRUE(client.read_until(R"({"op":"dispatch")"));
    client.heartbeat();
    expect_closed_with(client, 4001, "Sitzung beendet");
}

// Each case gets its own connection: a second identify, and a heartbeat lacking "d", both close
// with 4006.
TEST(Gateway, SecondIdentifyAndBadMessagesAfterIdentifyClose) {
    GatewayWorld world;
    auto member = world.add_member("anna");
    {
        GatewayClient client{world.port()};
        client.identify(member);
        client.send(identify_text(member.token));
        expect_closed_with(client, 4006, "bereits identifiziert");
    }
    {
        GatewayClient client{world.port()};
        client.identify(member);
        client.send(R"({"op":"heartbeat"})");  // "d" missing
        expect_closed_with(client, 4006, "ungültige Nachricht");
    }
}

TEST(Gateway, DispatchesKeepPublishedSequenceNumbersInOrder) {
    GatewayWorld world;
    auto owner = world.add_member("owner");
    auto member = world.add_member("anna");
    GatewayClient client{world.port()};
    client.identify(member, 0x8);  // messages only: member events are filtered out, leaving gaps
    // Read before posting: the first message is expected to get exactly this number.
    const auto first = world.state().next_seq.load();
    world.post_message(owner.user, "eins");
    world.add_member("bert");  // member_joined and role_assigned: not asked for
    world.post_message(owner.user, "zwei");
    auto one = client.read();
    auto two = client.read();
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(one->starts_with(fmt::format(R"({{"op":"dispatch","d":{{"seq":{},"event":{{"type":"message_created")",
                                             first)))
        << *one;
    // Worked numbers: "eins" takes first, bert's two join events take first+1 and first+2, and
    // "zwei" takes first+3. The client still sees the numbers as published.
    EXPECT_TRUE(two->starts_with(fmt::format(R"({{"op":"dispatch","d":{{"seq":{},)", first + 3))) << *two;
}

// Kick closes every connection of the kicked member with 4007, whatever its intents. Ban sends
// member_left, then 4008. Removing a bot closes with 4001. Other members stay connected.
TEST(Gateway, ModerationOfTheOwnMemberClosesAfterItsDispatch) {
    GatewayWorld world;
    auto owner = world.add_member("owner");
    auto anna = world.add_member("anna");
    auto bert = world.add_member("bert");
    // Kick: with member events the dispatch comes first; without them only the close.
    GatewayClient with_members{world.port()};
    with_members.identify(anna, kAllIntents);
    GatewayClient without_members{world.port()};
    without_members.identify(anna, 0x8);
    GatewayClient other{world.port()};
    other.identify(bert, kAllIntents);
    world.commit({core::MemberKicked{owner.user, anna.user, "Spam", 7}});
    auto dispatch = with_members.read();
    ASSERT_TRUE(dispatch);
    EXPECT_NE(dispatch->find(R"("type":"member_kicked")"), std::string::npos);
    EXPECT_NE(dispatch->find(R"("reason":"Spam")"), std::string::npos);  // the kicked member sees why
    expect_closed_with(with_members, 4007, "gekickt");
    expect_closed_with(without_members, 4007, "gekickt");
    // Bert's connection receives the kick dispatch with the reason left out.
    auto seen = other.read();  // another member: no reason, and no close
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->find("Spam"), std::string::npos);
    // A later message shows the bystander's connection survived the kick.
    world.post_message(owner.user, "weiter");
    EXPECT_TRUE(other.read_until(R"({"op":"dispatch")"));

    // Ban: the banned member sees it as member_left, then 4008.
    GatewayClient banned{world.port()};
    banned.identify(bert);
    world.commit({core::MemberBanned{owner.user, core::Ban{bert.user, "bert", owner.user, "Grund", 9}}});
    auto left = banned.read();
    ASSERT_TRUE(left);
    EXPECT_NE(left->find(R"("type":"member_left")"), std::string::npos) << *left;
    expect_closed_with(banned, 4008, "gebannt");

    // A removed bot: 4001.
    auto robot = world.add_member("robot");
    GatewayClient bot{world.port()};
    // Intents 0 asks for no dispatches, so the close is the only thing that arrives.
    bot.identify(robot, 0);
    world.commit({core::BotRemoved{owner.user, robot.user}});
    expect_closed_with(bot, 4001, "aus der Community entfernt");
}

TEST(Gateway, ConnectionFallingMoreThanTheBroadcastBehindIsClosed) {
    GatewayWorld world;
    auto owner = world.add_member("owner");
    auto member = world.add_member("anna");
    GatewayClient client{world.port()};
    client.identify(member, 0x4);
    {
        // One hold over all commits: the first takes a channel from the member, whose resync the
        // filter builds under the community lock, so the connection cannot keep up until they are
        // all published.
        auto& state = world.state();
        // Holding community_mutex across all commits keeps the connection from draining until all
        // 1101 events are published. That is more than the broadcast keeps, so the connection is
        // closed with 4005.
        std::scoped_lock lock{state.community_mutex};
        const core::Override hidden{core::OverrideTarget::member(member.user), {}, core::Permissions::VIEW_CHANNEL};
        state.commit({core::ChannelOverridesUpdated{5, {hidden}}});
        for (int i = 0; i < 1100; ++i) state.commit({core::CategoryUpdated{owner.user, 2, fmt::format("k{}", i)}});
    }
    ASSERT_TRUE(client.read_until(R"({"op":"invalid_session")"));
    EXPECT_FALSE(client.read());
    ASSERT_TRUE(client.closed());
    EXPECT_EQ(client.closed()->code, 4005);
    EXPECT_EQ(client.closed()->reason, "zu langsam, bitte neu verbinden");
}

TEST(Gateway, ClientThatStopsReadingIsDroppedAtItsHeartbeatDeadline) {
    LogCapture log{"corvane_server::gateway=debug"};
    GatewayWorld world{300};
    auto member = world.add_member("anna");
    GatewayClient client{world.port()};
    client.identify(member);
    // Far more than the socket buffers of both ends hold, in far fewer events than the broadcast
    // keeps: the server's write blocks, and no lag close can step in.
    const std::string text(256 * 1024, 'x');
    for (int i = 0; i < 96; ++i) world.post_message(member.user, text);
    auto connected = [&] {
        std::scoped_lock lock{world.state().connections_mutex};
        return !world.state().connections.empty();
    };
    // Dropping the connection removes it from the registry.
    EXPECT_TRUE(eventually([&] { return !connected(); }));
    EXPECT_TRUE(eventually([&] {
        return log.text().find(fmt::format("Gateway: Benutzer {} getrennt", member.user)) != std::string::npos;
    }));
    // This log line shows the drop came from the send deadline, not from a lag close.
    EXPECT_NE(log.text().find("Gateway: Senden nicht bis zur Frist beendet"), std::string::npos);
    // What the socket held still arrives, cut short; then the end without invalid_session or a
    // Close frame.
    int dispatches = 0;
    while (auto message = client.read()) {
        EXPECT_TRUE(message->starts_with(R"({"op":"dispatch")"));
        ++dispatches;
    }
    // Fewer than 96 dispatches: the rest never got past the blocked write.
    EXPECT_LT(dispatches, 96);
    ASSERT_TRUE(client.closed());
    // Code 0 because no Close frame arrived, so the client's recorded reason stays empty.
    EXPECT_EQ(client.closed()->code, 0);
}

TEST(Gateway, ResyncFollowsARoleChangeThatAltersTheView) {
    GatewayWorld world;
    // Created first so that anna does not become the community owner, since add_member makes the
    // first member the owner. The variable is otherwise unused.
    auto owner = world.add_member("owner");
    auto anna = world.add_member("anna");
    GatewayClient client{world.port()};
    client.identify(anna);
    core::Role role;
    // The id is drawn from the state's counter so it cannot clash with ids the state has already
    // handed out.
    role.id = world.state().draw_id();
    role.name = "Einlader";
    role.permissions = core::Permissions::MANAGE_INVITES;
    world.commit({core::RoleCreated{role}});
    world.commit({core::RoleAssigned{anna.user, core::RoleAssignment{role.id, core::Scope::server()}}});
    auto created = client.read();
    auto assigned = client.read();
    // Gaining MANAGE_INVITES changes anna's view, so a full resync follows the two dispatches.
    auto resync = client.read();
    ASSERT_TRUE(created && assigned && resync);
    EXPECT_NE(created->find(R"("type":"role_created")"), std::string::npos);
    EXPECT_NE(assigned->find(R"("type":"role_assigned")"), std::string::npos);
    EXPECT_TRUE(resync->starts_with(R"({"op":"resync","d":{"snapshot":{)")) << *resync;
    (void)owner;
}

TEST(Gateway, OverlongMessageEndsTheConnectionWithoutInvalidSession) {
    LogCapture log{"corvane_server::gateway=debug"};
    GatewayWorld world;
    auto member = world.add_member("anna");
    GatewayClient client{world.port()};
    client.identify(member);
    // 70000 bytes in a single text frame.
    client.send(std::string(70000, 'x'));
    EXPECT_FALSE(client.read());  // no invalid_session: the WebSocket layer refused the frame
    EXPECT_TRUE(eventually([&] {
        return log.text().find(fmt::format("Gateway: Benutzer {} getrennt", member.user)) != std::string::npos;
    }));
}

// A bot is registered for robot's user under data_mutex. Two robot connections and one human
// connection are opened; only the robot ones count as bot connections.
TEST(Gateway, BotStatisticsCountIdentifiedConnections) {
    GatewayWorld world;
    auto robot = world.add_member("robot");
    auto human = world.add_member("human");
    {
        std::scoped_lock lock{world.state().data_mutex};
        Bot bot;
        bot.id = 1;
        bot.username = "robot";
        bot.user = robot.user;
        world.state().data.bots.emplace(bot.id, bot);
    }
    auto stats = [&] {
        std::scoped_lock lock{world.state().data_mutex};
        return world.state().data.bots.at(1).stats;
    };
    GatewayClient first{world.port()};
    first.identify(robot);
    {
        GatewayClient second{world.port()};
        second.identify(robot);
        GatewayClient person{world.port()};
        person.identify(human);
        EXPECT_TRUE(eventually([&] { return stats().connections_open == 2; }));
        // The total counts connections of the bot only, so the human's connection is not included.
        EXPECT_EQ(stats().connections_total, 2u);
    }
    // Closing the second connection lowers the open count but leaves the total unchanged, and
    // records the disconnect time.
    EXPECT_TRUE(eventually([&] { return stats().connections_open == 1; }));
    EXPECT_TRUE(stats().last_disconnected_ms.has_value());
    EXPECT_EQ(stats().connections_total, 2u);
    EXPECT_TRUE(eventually([&] {
        std::scoped_lock lock{world.state().connections_mutex};
        return world.state().connections.size() == 1;  // the closed ones left the registry
    }));
}

}  // namespace
}  // namespace corvane::server::testing
