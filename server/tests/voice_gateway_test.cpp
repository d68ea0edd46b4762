#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/json/base64.hpp"
#include "server/src/app/lib.hpp"
#include "server/src/gateway/connection.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/voice/rooms.hpp"
#include "server/tests/gateway_world.hpp"
#include "sfu/src/packet.hpp"
#include "sfu/src/removal_queue.hpp"
#include "sfu/src/router.hpp"
#include "sfu/src/udp.hpp"

namespace corvane::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::GatewayClient;
using testing::GatewayWorld;
using testing::Member;

constexpr core::ChannelId kLobby = 5;  // the seed's voice channel

// The real forwarding unit on loopback beside a gateway world, on a clock the test moves
// forward, so silence is reached without waiting for it.
struct VoiceWorld {
    GatewayWorld world;
    std::shared_ptr<std::atomic<std::int64_t>> skew_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<sfu::SharedRouter> router;
    std::unique_ptr<sfu::udp::ForwardingUnit> unit;
    std::string address;

    explicit VoiceWorld(bool voice_on) {
        if (!voice_on) return;
        router = std::make_shared<sfu::SharedRouter>(
            [skew = skew_ms] { return sfu::steady_now() + std::chrono::milliseconds(skew->load()); });
        auto socket = sfu::udp::bind_socket(world.server().context().get_executor(),
                                            {asio::ip::address_v4::loopback(), 0});
        EXPECT_TRUE(socket.has_value());
        auto [sender, receiver] = sfu::make_removal_queue();
        unit = sfu::udp::ForwardingUnit::start(std::move(socket.value()), router, std::move(sender));
        address = fmt::format("127.0.0.1:{}", unit->local_endpoint().port());
        world.state().set_sfu(SfuLink{address, router});
        // Not owning: the world outlives the unit, whose end ends the listener.
        std::shared_ptr<AppState> state{std::shared_ptr<AppState>{}, &world.state()};
        asio::co_spawn(world.server().context(), sfu_removal_listener(state, std::move(receiver)), asio::detached);
    }
    void advance(std::chrono::milliseconds by) { *skew_ms += by.count(); }
};

// What a voice `ready` told the client.
struct Admission {
    std::string text;
    std::string sfu;
    sfu::Ticket ticket{};
    std::uint32_t participant = 0;
};

std::string field_text(const std::string& json, std::string_view key) {
    const std::string marker = fmt::format(R"("{}":")", key);
    const auto at = json.find(marker);
    if (at == std::string::npos) return {};
    const auto from = at + marker.size();
    return json.substr(from, json.find('"', from) - from);
}

std::uint64_t field_number(const std::string& json, std::string_view key) {
    const std::string marker = fmt::format(R"("{}":)", key);
    const auto at = json.find(marker);
    return at == std::string::npos ? 0 : std::stoull(json.substr(at + marker.size()));
}

// Reads until a message holds every one of `parts`; none when the connection ends first.
std::optional<std::string> read_containing(GatewayClient& client, std::vector<std::string> parts) {
    while (auto text = client.read()) {
        bool all = true;
        for (const auto& part : parts) all = all && text->find(part) != std::string::npos;
        if (all) return text;
    }
    return std::nullopt;
}

std::string join_text(core::ChannelId channel) {
    return fmt::format(R"({{"op":"join_voice","d":{{"channel":{}}}}})", channel);
}

std::string cleared(core::UserId user) { return fmt::format(R"("user":{},"channel":null)", user); }

Admission admission_of(std::string text) {
    Admission a;
    a.text = std::move(text);
    a.sfu = field_text(a.text, "sfu");
    a.participant = static_cast<std::uint32_t>(field_number(a.text, "participant"));
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(json::decode_base64(field_text(a.text, "ticket"), bytes, error)) << a.text;
    EXPECT_EQ(bytes.size(), a.ticket.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), a.ticket.size()), a.ticket.begin());
    return a;
}

Admission read_ready(GatewayClient& client) {
    return admission_of(read_containing(client, {R"({"op":"voice","d":{"kind":"ready")"}).value_or(""));
}

// A client's UDP side: presents its ticket, then sends and receives audio.
class VoiceSocket {
public:
    explicit VoiceSocket(const sfu::udp::ForwardingUnit& unit) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        unit_.sin_family = AF_INET;
        unit_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        unit_.sin_port = htons(unit.local_endpoint().port());
        set_timeout(2s);
    }
    ~VoiceSocket() { ::close(fd_); }

    void send(const sfu::SfuPacket& packet) {
        const auto bytes = packet.encode();
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&unit_), sizeof unit_);
    }
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait = 2s) {
        set_timeout(wait);
        std::vector<std::uint8_t> buffer(sfu::kReceiveBufferBytes);
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
    bool hello(const Admission& admission) {
        send(sfu::SfuPacket{sfu::Hello{admission.ticket}});
        const auto ack = receive();
        return ack && *ack == sfu::SfuPacket{sfu::HelloAck{admission.participant}}.encode();
    }
    std::vector<std::uint8_t> speak(std::uint32_t participant, std::string_view words) {
        const std::vector<std::uint8_t> payload(words.begin(), words.end());
        const sfu::SfuPacket packet{sfu::Audio{participant, 1, 2, 3, payload}};
        send(packet);
        return packet.encode();
    }

private:
    void set_timeout(std::chrono::milliseconds wait) {
        timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    int fd_;
    sockaddr_in unit_{};
};

// The owner's request through the real routes, expected to succeed; the answer's body.
std::string owner_call(VoiceWorld& w, const Member& owner, std::string_view method, const std::string& path,
                       std::string body = {}) {
    const auto reply = w.world.server().send(
        method, "/api/v1" + path, {{"Authorization", "Bearer " + owner.token}, {"Content-Type", "application/json"}},
        std::move(body));
    EXPECT_TRUE(reply && reply->status / 100 == 2) << method << " " << path << ": " << (reply ? reply->body : "");
    return reply ? reply->body : "";
}

std::string member_denied(core::UserId user, core::Permissions denied) {
    return fmt::format(R"({{"overrides":[{{"target":{{"type":"member","id":{}}},"allow":0,"deny":{}}}]}})", user,
                       denied.bits());
}

// The next voice message, past any dispatch.
std::optional<std::string> next_voice(GatewayClient& client) { return read_containing(client, {R"({"op":"voice")"}); }

std::string removed_text(core::ChannelId channel) {
    return fmt::format(R"({{"op":"voice","d":{{"kind":"removed","channel":{}}}}})", channel);
}

// Reads until every one of `wanted` has been seen, in whatever order the connection sends them.
bool read_all(GatewayClient& client, std::vector<std::string> wanted) {
    while (!wanted.empty()) {
        const auto text = client.read();
        if (!text) return false;
        std::erase_if(wanted, [&](const std::string& part) { return text->find(part) != std::string::npos; });
    }
    return true;
}

std::vector<std::pair<std::uint64_t, core::ChannelId>> places_of(VoiceWorld& w, core::UserId user) {
    std::scoped_lock lock{w.world.state().voice_mutex};
    return voice::connections_of(w.world.state().voice, user);
}

TEST(VoiceGateway, TwoMembersTalkUntilMutedAndSilenceTakesOneOut) {
    VoiceWorld w{true};
    const Member owner = w.world.add_member("owner");
    const Member anna = w.world.add_member("anna");
    const Member ben = w.world.add_member("ben");
    GatewayClient a{w.world.port()};
    std::optional<GatewayClient> b_client{std::in_place, w.world.port()};
    GatewayClient& b = *b_client;
    a.identify(anna);
    b.identify(ben);

    a.send(join_text(kLobby));
    const Admission anna_in = read_ready(a);
    EXPECT_NE(anna_in.text.find(R"("create_group":true)"), std::string::npos) << anna_in.text;
    EXPECT_EQ(anna_in.sfu, w.address);
    ASSERT_TRUE(read_containing(b, {"voice_state_changed", fmt::format(R"("user":{},"channel":5)", anna.user)}));
    b.send(join_text(kLobby));
    const Admission ben_in = read_ready(b);
    EXPECT_NE(ben_in.text.find(R"("create_group":false)"), std::string::npos) << ben_in.text;

    VoiceSocket anna_udp{*w.unit};
    VoiceSocket ben_udp{*w.unit};
    ASSERT_TRUE(anna_udp.hello(anna_in));
    ASSERT_TRUE(ben_udp.hello(ben_in));
    const auto said = anna_udp.speak(anna_in.participant, "hallo ben");
    EXPECT_EQ(ben_udp.receive(), said);

    const auto muted = w.world.server().send(
        "PUT", fmt::format("/api/v1/members/{}/voice", anna.user),
        {{"Authorization", "Bearer " + owner.token}, {"Content-Type", "application/json"}}, R"({"muted":true})");
    ASSERT_TRUE(muted.has_value());
    EXPECT_EQ(muted->status, 204u) << muted->body;
    anna_udp.speak(anna_in.participant, "hörst du mich?");
    EXPECT_FALSE(ben_udp.receive(300ms).has_value()) << "a server mute stops the audio in the unit";

    // Ben keeps talking while Anna falls silent past the unit's limit.
    w.advance(10s);
    ben_udp.speak(ben_in.participant, "noch da");
    w.advance(6s);
    for (GatewayClient* client : {&a, &b}) {
        EXPECT_TRUE(read_containing(*client, {"voice_state_changed", cleared(anna.user)})) << "every client sees it";
    }
    {
        std::scoped_lock lock{w.world.state().voice_mutex};
        EXPECT_TRUE(voice::connections_of(w.world.state().voice, anna.user).empty());
        EXPECT_EQ(voice::connections_of(w.world.state().voice, ben.user).size(), 1u);
    }
    a.heartbeat();
    EXPECT_TRUE(a.read_until(R"({"op":"heartbeat_ack")")) << "Anna's gateway connection stays open";

    b_client.reset();
    EXPECT_TRUE(read_containing(a, {"voice_state_changed", cleared(ben.user)})) << "a closed connection leaves";
    std::scoped_lock lock{w.world.state().voice_mutex};
    EXPECT_TRUE(w.world.state().voice.rooms.empty());
}

TEST(VoiceGateway, LeaveVoiceEndsThePlaceAndTheVoiceState) {
    VoiceWorld w{true};
    w.world.add_member("owner");
    const Member anna = w.world.add_member("anna");
    GatewayClient a{w.world.port()};
    a.identify(anna);
    a.send(join_text(kLobby));
    read_ready(a);
    a.send(R"({"op":"leave_voice"})");
    EXPECT_TRUE(read_containing(a, {"voice_state_changed", cleared(anna.user)}));
    std::scoped_lock lock{w.world.state().voice_mutex};
    EXPECT_TRUE(w.world.state().voice.rooms.empty());
}

// The rules refuse a join without taking away a voice state held on another connection, and
// the member's own flags change from any connection, stream only as far as STREAM allows.
TEST(VoiceGateway, RefusedJoinKeepsThePlaceElsewhereAndFlagsChangeFromAnyConnection) {
    VoiceWorld w{true};
    w.world.add_member("owner");
    const Member anna = w.world.add_member("anna");
    GatewayClient in_voice{w.world.port()};
    GatewayClient other{w.world.port()};
    in_voice.identify(anna);
    other.identify(anna);
    in_voice.send(join_text(kLobby));
    read_ready(in_voice);

    other.send(join_text(testing::kTextChannel));
    EXPECT_EQ(other.read_until(R"({"op":"voice")"),
              R"({"op":"voice","d":{"kind":"rejected","channel":4,"reason":"Kanal 4 ist kein Voice-Kanal"}})");
    auto voice_state = [&] {
        std::scoped_lock lock{w.world.state().community_mutex};
        return w.world.state().community.voice_states.at(anna.user);
    };
    EXPECT_EQ(voice_state().channel, kLobby);

    // Deny STREAM in the Lobby: the stream wish is dropped, the deafen goes through (and mutes).
    w.world.commit({core::ChannelOverridesUpdated{
        kLobby, {core::Override{core::OverrideTarget::everyone(), {}, core::Permissions::STREAM}}}});
    const std::string update = R"({"op":"update_voice_state","d":{"self_deafened":true,"self_stream":true}})";
    other.send(update);
    ASSERT_TRUE(read_containing(
        other, {"voice_state_changed", fmt::format(R"("user":{},"channel":5,"self_muted":true)", anna.user)}));
    EXPECT_EQ(voice_state(), (core::VoiceState{kLobby, true, true, false, false}));
    const auto seq = w.world.state().next_seq.load();
    other.send(update);  // nothing changes: nothing is committed
    other.heartbeat();
    ASSERT_TRUE(other.read_until(R"({"op":"heartbeat_ack")"));
    EXPECT_EQ(w.world.state().next_seq.load(), seq);
}

// The leader of a room reads its socket far slower than another member sends it key packages:
// what waits for it stops at its queue's limit, it is closed as too slow, and the sender and the
// room go on, the next member leading.
struct SlowLeaderCase {
    std::string_view name;
    bool reads_on;  // after its queue overflowed
};
constexpr SlowLeaderCase kSlowLeaderCases[] = {
    {"reads on: learns why", true},
    // The server's write to it stalls, and would otherwise wait for the heartbeat deadline, a
    // minute away.
    {"reads no more: the socket is closed", false},
};

TEST(VoiceGateway, ALeaderFallingTooFarBehindIsClosedAndTheRoomGoesOn) {
    for (const auto& c : kSlowLeaderCases) {
        SCOPED_TRACE(c.name);
        VoiceWorld w{true};
        w.world.add_member("owner");
        const Member lea = w.world.add_member("lea");
        const Member otto = w.world.add_member("otto");
        const Member paul = w.world.add_member("paul");
        // A small window, so the kernel soon holds no more of what the server writes to the leader.
        GatewayClient leader{w.world.port(), 16 * 1024};
        GatewayClient next{w.world.port()};
        GatewayClient pusher{w.world.port()};
        // In this order: Lea leads, Otto follows her.
        const std::pair<GatewayClient*, const Member*> joining[] = {{&leader, &lea}, {&next, &otto}, {&pusher, &paul}};
        for (auto [client, member] : joining) {
            client->identify(*member);
            client->send(join_text(kLobby));
            read_ready(*client);
        }
        AppState& state = w.world.state();
        std::uint64_t lea_connection = 0;
        {
            std::scoped_lock lock{state.voice_mutex};
            const auto places = voice::connections_of(state.voice, lea.user);
            ASSERT_EQ(places.size(), 1u);
            lea_connection = places.front().first;
        }
        std::optional<ConnectionSender> lea_queue;
        {
            std::scoped_lock lock{state.connections_mutex};
            lea_queue.emplace(state.connections.at(lea_connection));
        }
        auto lea_served = [&] {
            std::scoped_lock lock{state.connections_mutex};
            return state.connections.contains(lea_connection);
        };

        // Base64 of 46080 bytes: each relay to the leader is about 60 KB of text.
        const std::string push = fmt::format(
            R"({{"op":"voice_key_package","d":{{"channel":{},"key_package":"{}"}}}})", kLobby, std::string(61440, 'A'));
        // Far more than the limit and the kernel's buffers together; an unbounded queue takes them all.
        constexpr int kMaxPushes = 1000;
        int pushed = 0;
        for (; !lea_queue->is_closed() && pushed < kMaxPushes; ++pushed) {
            pusher.send(push);
            if (pushed % 4 == 3) leader.read();  // a quarter of what comes in
            if (pushed % 32 == 31) {
                pusher.heartbeat();
                ASSERT_TRUE(pusher.read_until(R"({"op":"heartbeat_ack")")) << "the sender is served meanwhile";
            }
        }
        ASSERT_TRUE(lea_queue->is_closed()) << "the leader's queue still takes key packages after " << pushed;
        if (c.reads_on) {
            while (leader.read()) {
            }
            ASSERT_TRUE(leader.closed());
            EXPECT_EQ(leader.closed()->code, 4005);
            EXPECT_EQ(leader.closed()->reason, "zu langsam, bitte neu verbinden");
        } else {
            const auto until = std::chrono::steady_clock::now() + 30s;  // half the heartbeat deadline
            while (lea_served() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(lea_served());
        const auto peak = lea_queue->peak_bytes();
        EXPECT_LE(peak, gateway::kQueueLimitBytes);
        EXPECT_GT(peak, gateway::kQueueLimitBytes - 2 * push.size()) << "the limit is what ended it";

        // Otto leads now: he makes the group anew and adds Paul, whose next key package reaches him.
        ASSERT_TRUE(read_containing(next, {R"("kind":"create_group")"}));
        ASSERT_TRUE(read_containing(next, {R"("kind":"add_member")", fmt::format(R"("user":{})", paul.user)}));
        pusher.send(
            fmt::format(R"({{"op":"voice_key_package","d":{{"channel":{},"key_package":"bmV1"}}}})", kLobby));
        pusher.heartbeat();
        EXPECT_TRUE(pusher.read_until(R"({"op":"heartbeat_ack")"));
        EXPECT_TRUE(read_containing(next, {R"("kind":"add_member")", R"("key_package":"bmV1")"}));
    }
}

// The leader goes while more members wait with key packages than the queue's limit holds: the
// next member, reading as the messages come, gets the whole hand-over and stays connected.
TEST(VoiceGateway, AHandOverLargerThanTheQueueLimitReachesTheNewLeaderWhole) {
    VoiceWorld w{true};
    w.world.add_member("owner");
    const Member lea = w.world.add_member("lea");
    const Member otto = w.world.add_member("otto");
    const std::string package(61440, 'A');  // base64 of 46080 bytes: about 60 KB a relay
    const std::size_t waiting = gateway::kQueueLimitBytes / package.size() + 4;
    const std::string key_package =
        fmt::format(R"({{"op":"voice_key_package","d":{{"channel":{},"key_package":"{}"}}}})", kLobby, package);

    std::optional<GatewayClient> leader{std::in_place, w.world.port()};
    GatewayClient next{w.world.port()};
    leader->identify(lea);
    next.identify(otto);
    leader->send(join_text(kLobby));
    read_ready(*leader);
    next.send(join_text(kLobby));
    read_ready(next);
    next.send(key_package);
    ASSERT_TRUE(read_containing(*leader, {R"("kind":"add_member")", fmt::format(R"("user":{})", otto.user)}));

    std::vector<std::unique_ptr<GatewayClient>> joiners;
    std::vector<core::UserId> users;
    for (std::size_t i = 0; i < waiting; ++i) {
        const Member joiner = w.world.add_member(fmt::format("joiner{}", i));
        auto& client = *joiners.emplace_back(std::make_unique<GatewayClient>(w.world.port()));
        client.identify(joiner, 0);
        client.send(join_text(kLobby));
        read_ready(client);
        client.send(key_package);
        // The leader keeps up, as the clients in the room do.
        ASSERT_TRUE(read_containing(*leader, {R"("kind":"add_member")", fmt::format(R"("user":{})", joiner.user)}));
        users.push_back(joiner.user);
    }

    leader->send(R"({"op":"leave_voice"})");
    ASSERT_TRUE(read_containing(next, {R"({"op":"voice","d":{"kind":"create_group","channel":5}})"}));
    for (const auto user : users) {
        ASSERT_TRUE(read_containing(next, {R"("kind":"add_member")", fmt::format(R"("user":{},)", user)}))
            << "the hand-over stopped before " << user << "; close: " << (next.closed() ? next.closed()->code : 0);
    }
    next.heartbeat();
    EXPECT_TRUE(next.read_until(R"({"op":"heartbeat_ack")")) << "the new leader is still served";
}

// After a moderator's move the member's connection holds no place until it joins the target. If
// it goes first, or the member may no longer be in the target, nothing else would ever clear the
// voice state that already names it.
struct MovedCase {
    std::string_view name;
    bool closes;  // otherwise: loses access to the target
};
constexpr MovedCase kMovedCases[] = {{"the connection closes", true}, {"the target is denied", false}};

TEST(VoiceGateway, AMovedMembersVoiceStateGoesWithItsConnectionOrItsAccess) {
    for (const auto& c : kMovedCases) {
        SCOPED_TRACE(c.name);
        VoiceWorld w{true};
        const Member owner = w.world.add_member("owner");
        const Member anna = w.world.add_member("anna");
        const core::ChannelId stage =
            field_number(owner_call(w, owner, "POST", "/channels", R"({"name":"Bühne","kind":"voice"})"), "id");
        ASSERT_NE(stage, 0u);
        GatewayClient watcher{w.world.port()};
        std::optional<GatewayClient> a{std::in_place, w.world.port()};
        watcher.identify(owner);
        a->identify(anna);
        a->send(join_text(kLobby));
        read_ready(*a);

        owner_call(w, owner, "PUT", fmt::format("/members/{}/voice/channel", anna.user),
                   fmt::format(R"({{"channel":{}}})", stage));
        ASSERT_EQ(next_voice(*a), fmt::format(R"({{"op":"voice","d":{{"kind":"moved","channel":5,"to":{}}}}})", stage));
        ASSERT_TRUE(read_containing(watcher, {"voice_state_changed",
                                              fmt::format(R"("user":{},"channel":{})", anna.user, stage)}));
        if (c.closes) {
            a.reset();
        } else {
            owner_call(w, owner, "PUT", fmt::format("/channels/{}/overrides", stage),
                       member_denied(anna.user, core::Permissions::VIEW_CHANNEL));
        }

        EXPECT_TRUE(read_containing(watcher, {"voice_state_changed", cleared(anna.user)}));
        std::scoped_lock lock{w.world.state().community_mutex, w.world.state().voice_mutex};
        EXPECT_TRUE(w.world.state().community.voice_states.empty());
        EXPECT_TRUE(w.world.state().voice.moved.empty());
    }
}

// A leave clears the voice state after its place is gone, with no lock held in between; a join
// of the same user on another connection may come first. That join's place and state stay.
TEST(VoiceGateway, ALeavesLateClearSparesANewerJoin) {
    VoiceWorld w{true};
    w.world.add_member("owner");
    const Member anna = w.world.add_member("anna");
    GatewayClient first{w.world.port()};
    GatewayClient second{w.world.port()};
    first.identify(anna);
    second.identify(anna);
    first.send(join_text(kLobby));
    read_ready(first);
    const auto places = places_of(w, anna.user);
    ASSERT_EQ(places.size(), 1u);
    AppState& state = w.world.state();
    {
        std::scoped_lock lock{state.voice_mutex};
        ASSERT_TRUE(state.voice.leave(places.front().first).has_value());  // the leave's first half
    }
    second.send(join_text(kLobby));
    read_ready(second);

    voice::clear_voice_state(state, anna.user);  // its second half, late

    second.heartbeat();
    std::optional<std::string> seen;
    while ((seen = second.read()) && !seen->starts_with(R"({"op":"voice")") &&
           !seen->starts_with(R"({"op":"heartbeat_ack")")) {
    }
    EXPECT_EQ(seen, std::optional<std::string>{R"({"op":"heartbeat_ack"})"}) << "no voice message after ready";
    const auto now = places_of(w, anna.user);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now.front().first, places.front().first);
    std::scoped_lock lock{state.community_mutex};
    ASSERT_TRUE(state.community.voice_states.contains(anna.user));
    EXPECT_EQ(state.community.voice_states.at(anna.user).channel, kLobby);
}

TEST(VoiceGateway, JoinWithVoiceOffIsRejectedAndDispatchesNothing) {
    VoiceWorld w{false};
    w.world.add_member("owner");
    const Member anna = w.world.add_member("anna");
    const Member ben = w.world.add_member("ben");
    GatewayClient a{w.world.port()};
    GatewayClient b{w.world.port()};
    a.identify(anna);
    b.identify(ben);

    a.send(join_text(kLobby));
    const auto rejected = a.read_until(R"({"op":"voice")");
    EXPECT_EQ(rejected, R"({"op":"voice","d":{"kind":"rejected","channel":5,"reason":"Voice ist auf diesem Server nicht eingerichtet"}})");
    // A message posted afterwards is the next dispatch either client sees: nothing came between.
    w.world.post_message(ben.user, "danach");
    for (GatewayClient* client : {&a, &b}) {
        const auto next = client->read_until(R"({"op":"dispatch")");
        ASSERT_TRUE(next.has_value());
        EXPECT_NE(next->find("message_created"), std::string::npos) << *next;
    }
    std::scoped_lock lock{w.world.state().community_mutex};
    EXPECT_TRUE(w.world.state().community.voice_states.empty());
}

// Taking away what a place needs ends it at once: the unit stops relaying both ways, the member
// is told, and the one who stays takes over the room's group.
TEST(VoiceGateway, LostAccessEndsThePlaceAndTheAudio) {
    VoiceWorld w{true};
    const Member owner = w.world.add_member("owner");
    const Member alice = w.world.add_member("alice");
    GatewayClient a{w.world.port()};
    GatewayClient o{w.world.port()};
    a.identify(alice);
    o.identify(owner);
    a.send(join_text(kLobby));
    const Admission alice_in = read_ready(a);  // first in: she leads the group
    o.send(join_text(kLobby));
    const Admission owner_in = read_ready(o);
    VoiceSocket alice_udp{*w.unit};
    VoiceSocket owner_udp{*w.unit};
    ASSERT_TRUE(alice_udp.hello(alice_in));
    ASSERT_TRUE(owner_udp.hello(owner_in));
    EXPECT_EQ(owner_udp.receive(), alice_udp.speak(alice_in.participant, "hallo"));
    EXPECT_EQ(alice_udp.receive(), owner_udp.speak(owner_in.participant, "hallo alice"));

    owner_call(w, owner, "PUT", fmt::format("/channels/{}/overrides", kLobby),
               member_denied(alice.user, core::Permissions::VIEW_CHANNEL | core::Permissions::JOIN_VOICE |
                                             core::Permissions::SPEAK));
    owner_call(w, owner, "DELETE", fmt::format("/members/{}/roles", alice.user), R"({"role":1})");

    EXPECT_EQ(next_voice(a), removed_text(kLobby));
    EXPECT_TRUE(read_all(o, {R"({"op":"voice","d":{"kind":"create_group","channel":5}})", cleared(alice.user)}));
    alice_udp.speak(alice_in.participant, "noch da?");
    EXPECT_FALSE(owner_udp.receive(300ms).has_value()) << "her audio no longer reaches the room";
    owner_udp.speak(owner_in.participant, "weg?");
    EXPECT_FALSE(alice_udp.receive(300ms).has_value()) << "nor does the room's reach her";
    EXPECT_TRUE(places_of(w, alice.user).empty());
    EXPECT_EQ(places_of(w, owner.user).size(), 1u);
    std::scoped_lock lock{w.world.state().community_mutex};
    EXPECT_FALSE(w.world.state().community.voice_states.contains(alice.user));
    EXPECT_TRUE(w.world.state().community.voice_states.contains(owner.user));
}

// A deleted channel takes its room with it. A place ended by the member's own join elsewhere was
// ended untold, before: the first notice is the deletion's.
TEST(VoiceGateway, DeletedChannelEndsEveryPlaceInIt) {
    VoiceWorld w{true};
    const Member owner = w.world.add_member("owner");
    const Member anna = w.world.add_member("anna");
    const Member ben = w.world.add_member("ben");
    const core::ChannelId stage =
        field_number(owner_call(w, owner, "POST", "/channels", R"({"name":"Bühne","kind":"voice"})"), "id");
    ASSERT_NE(stage, 0u);
    GatewayClient a{w.world.port()};
    GatewayClient b{w.world.port()};
    a.identify(anna);
    b.identify(ben);
    a.send(join_text(kLobby));
    read_ready(a);
    a.send(join_text(stage));
    const auto anna_next = next_voice(a);
    ASSERT_TRUE(anna_next.has_value());
    EXPECT_NE(anna_next->find(fmt::format(R"("kind":"ready","channel":{})", stage)), std::string::npos) << *anna_next;
    const Admission anna_in = admission_of(*anna_next);
    b.send(join_text(stage));
    const Admission ben_in = read_ready(b);
    VoiceSocket anna_udp{*w.unit};
    VoiceSocket ben_udp{*w.unit};
    ASSERT_TRUE(anna_udp.hello(anna_in));
    ASSERT_TRUE(ben_udp.hello(ben_in));
    EXPECT_EQ(ben_udp.receive(), anna_udp.speak(anna_in.participant, "hallo"));

    owner_call(w, owner, "DELETE", fmt::format("/channels/{}", stage));

    EXPECT_EQ(next_voice(a), removed_text(stage));
    EXPECT_EQ(next_voice(b), removed_text(stage));
    anna_udp.speak(anna_in.participant, "noch da?");
    EXPECT_FALSE(ben_udp.receive(300ms).has_value());
    ben_udp.speak(ben_in.participant, "hallo?");
    EXPECT_FALSE(anna_udp.receive(300ms).has_value());
    std::scoped_lock lock{w.world.state().voice_mutex};
    EXPECT_TRUE(w.world.state().voice.rooms.empty());
}

// Without SPEAK a member keeps the place and hears the room but is not heard; SPEAK back, she is
// heard again, unless a server mute holds.
TEST(VoiceGateway, SpeakDecidesWhetherAMemberIsHeard) {
    VoiceWorld w{true};
    const Member owner = w.world.add_member("owner");
    const Member alice = w.world.add_member("alice");
    GatewayClient a{w.world.port()};
    GatewayClient o{w.world.port()};
    a.identify(alice);
    o.identify(owner);
    o.send(join_text(kLobby));
    const Admission owner_in = read_ready(o);
    a.send(join_text(kLobby));
    const Admission alice_in = read_ready(a);
    VoiceSocket alice_udp{*w.unit};
    VoiceSocket owner_udp{*w.unit};
    ASSERT_TRUE(alice_udp.hello(alice_in));
    ASSERT_TRUE(owner_udp.hello(owner_in));
    const std::string lobby_overrides = fmt::format("/channels/{}/overrides", kLobby);
    const std::string alice_voice = fmt::format("/members/{}/voice", alice.user);
    auto heard = [&](std::string_view words) {
        const auto said = alice_udp.speak(alice_in.participant, words);
        const auto got = owner_udp.receive(300ms);
        EXPECT_TRUE(!got || *got == said);
        return got.has_value();
    };

    owner_call(w, owner, "PUT", lobby_overrides, member_denied(alice.user, core::Permissions::SPEAK));
    EXPECT_FALSE(heard("ohne SPEAK"));
    EXPECT_EQ(alice_udp.receive(), owner_udp.speak(owner_in.participant, "hörst du noch?")) << "she still hears";
    EXPECT_EQ(places_of(w, alice.user).size(), 1u);

    owner_call(w, owner, "PUT", lobby_overrides, R"({"overrides":[]})");
    EXPECT_TRUE(heard("wieder da"));

    owner_call(w, owner, "PUT", alice_voice, R"({"muted":true})");
    owner_call(w, owner, "PUT", lobby_overrides, member_denied(alice.user, core::Permissions::SPEAK));
    owner_call(w, owner, "PUT", lobby_overrides, R"({"overrides":[]})");
    EXPECT_FALSE(heard("stumm geschaltet")) << "SPEAK back does not lift a server mute";
    owner_call(w, owner, "PUT", alice_voice, "{}");
    EXPECT_TRUE(heard("frei"));
}

}  // namespace
}  // namespace corvane::server
