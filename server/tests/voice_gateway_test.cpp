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
#include "server/src/state.hpp"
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

Admission read_ready(GatewayClient& client) {
    Admission a;
    a.text = read_containing(client, {R"({"op":"voice","d":{"kind":"ready")"}).value_or("");
    a.sfu = field_text(a.text, "sfu");
    a.participant = static_cast<std::uint32_t>(field_number(a.text, "participant"));
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(json::decode_base64(field_text(a.text, "ticket"), bytes, error)) << a.text;
    EXPECT_EQ(bytes.size(), a.ticket.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), a.ticket.size()), a.ticket.begin());
    return a;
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

}  // namespace
}  // namespace corvane::server
