#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/join.hpp"
#include "server/src/gateway/client_message.hpp"
#include "server/src/gateway/connection.hpp"
#include "server/src/gateway/voice_ops.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/state/voice_json.hpp"
#include "server/src/voice/rooms.hpp"
#include "sfu/src/router.hpp"

// A voice room driven through the gateway's voice operations, each connection's queue bounded as
// the gateway bounds it and read (or not) by the test itself.
namespace corvane::server {
namespace {

using gateway::ClientMessage;

constexpr core::ChannelId kLobby = 5;  // the seed's voice channel
constexpr core::ChannelId kStage = 60;  // a voice channel a test creates

struct Room {
    std::shared_ptr<AppState> state;
    std::shared_ptr<sfu::SharedRouter> router = std::make_shared<sfu::SharedRouter>();
    std::map<std::uint64_t, net::QueueReceiver<MessagePtr>> queues;
    std::map<std::uint64_t, core::UserId> users;
    std::uint64_t next_connection = 1;

    explicit Room(const std::vector<core::UserId>& members) {
        AppState::Init init;
        init.community = core::Community::seeded("Test", core::JoinPolicy::open, {1, 2, 3, 4, 5});
        for (const auto user : members) {
            core::Profile profile;
            profile.username = "u" + std::to_string(user);
            for (const auto& e : core::actions::join_events(init.community, user, profile)) init.community.apply(e);
        }
        state = AppState::create(std::move(init));
        state->set_sfu(SfuLink{"127.0.0.1:8641", router});
    }

    std::uint64_t connect(core::UserId user) {
        const std::uint64_t connection = next_connection++;
        auto [sender, receiver] = net::make_queue<MessagePtr>({gateway::kQueueLimitBytes, &held_bytes});
        {
            std::scoped_lock lock{state->connections_mutex};
            state->connections.emplace(connection, std::move(sender));
        }
        queues.emplace(connection, std::move(receiver));
        users[connection] = user;
        return connection;
    }
    void op(std::uint64_t connection, ClientMessage message) {
        gateway::handle_voice_op(*state, connection, users.at(connection), message);
    }
    // A fresh connection of the user, joined to the channel.
    std::uint64_t join(core::UserId user, core::ChannelId channel = kLobby) {
        const auto connection = connect(user);
        op(connection, ClientMessage::JoinVoice{channel});
        return connection;
    }
    void key_package(std::uint64_t connection, core::Bytes bytes, core::ChannelId channel = kLobby) {
        op(connection, ClientMessage::VoiceKeyPackage{channel, std::move(bytes)});
    }
    void welcome(std::uint64_t leader, core::UserId user) {
        op(leader, ClientMessage::VoiceCommit{kLobby, {1}, ClientMessage::Welcome{user, {2}}});
    }
    void commit(std::vector<core::Event> events) {
        std::scoped_lock lock{state->community_mutex};
        state->community_dirty = true;
        state->commit(std::move(events));
    }
    // The voice messages the connection has been sent and not yet read, taken as a reader would.
    std::vector<std::string> read_voice(std::uint64_t connection) {
        std::vector<std::string> texts;
        auto& queue = queues.at(connection);
        while (auto message = queue.try_recv()) {
            if ((*message)->op == ServerOp::voice) texts.push_back((*message)->text);
            queue.passed_on();
        }
        return texts;
    }
    const VoiceRoom& lobby() const { return state->voice.rooms.at(kLobby); }
};

std::string text(VoiceMessage message) { return write_voice(message)->text; }

// A voice message as "kind user", short enough to compare long hand-overs.
std::string kind_and_user(const std::string& text) {
    const auto field = [&](std::string_view key, std::string_view end) {
        const auto at = text.find(key);
        if (at == std::string::npos) return std::string{};
        const auto from = at + key.size();
        return text.substr(from, text.find_first_of(end, from) - from);
    };
    const auto user = field(R"("user":)", ",}");
    return field(R"("kind":")", "\"") + (user.empty() ? "" : " " + user);
}

constexpr std::size_t kPackageBytes = 45 * 1024;  // relayed as about 60 KiB of text

// Lea leads and keeps up while more members wait with key packages than otto's queue may hold of
// them; she has not read the last one when she leaves and otto is handed the room.
struct LargeHandOver {
    static constexpr core::UserId lea = 10;
    static constexpr core::UserId otto = 20;
    static constexpr core::UserId late = 99;  // in the room, its key package not yet sent
    static constexpr core::UserId first_waiting = 100;
    // A third more than the limit holds, so that a part read still leaves more than it.
    static std::size_t waiting() { return gateway::kQueueLimitBytes / (60 * 1024) * 4 / 3; }
    static std::vector<core::UserId> users(std::vector<core::UserId> others) {
        std::vector<core::UserId> all{lea, otto, late};
        for (std::size_t i = 0; i < waiting(); ++i) all.push_back(first_waiting + i);
        all.insert(all.end(), others.begin(), others.end());
        return all;
    }

    Room room;
    std::uint64_t lea_in = room.join(lea);
    std::uint64_t otto_in = room.join(otto);
    std::uint64_t late_in = room.join(late);
    std::vector<std::uint64_t> waiting_in;

    // `others` are members of the community too, for a test's own use.
    explicit LargeHandOver(std::vector<core::UserId> others = {}) : room{users(std::move(others))} {
        for (std::size_t i = 0; i < waiting(); ++i) {
            waiting_in.push_back(room.join(first_waiting + i));
            room.read_voice(lea_in);
            room.key_package(waiting_in.back(), core::Bytes(kPackageBytes, static_cast<std::uint8_t>(i)));
        }
        room.read_voice(otto_in);
        voice::leave_voice(*room.state, lea_in);
    }

    // Otto reads the first messages of the hand-over, passing each on; as "kind user".
    std::vector<std::string> otto_reads_a_part() {
        auto& queue = room.queues.at(otto_in);
        std::vector<std::string> got;
        for (int i = 0; i < 10; ++i) {
            auto message = queue.try_recv();
            if (!message) break;  // the comparison with the whole hand-over tells
            got.push_back(kind_and_user((*message)->text));
            queue.passed_on();
        }
        return got;
    }
    // The whole hand-over otto gets, as "kind user".
    static std::vector<std::string> handed_over() {
        std::vector<std::string> all{"create_group"};
        for (std::size_t i = 0; i < waiting(); ++i) all.push_back("add_member " + std::to_string(first_waiting + i));
        return all;
    }
};

// Otto reads part of a hand-over larger than his queue's limit, and one more member sends its key
// package meanwhile: the hand-over does not use up the room that message needs. He stays and gets
// everything, in order.
TEST(VoiceHandOver, ALeaderThatKeepsReadingGetsAHandOverOfAnySizeAndWhatComesMeanwhile) {
    LargeHandOver h;
    auto& otto = h.room.queues.at(h.otto_in);
    auto got = h.otto_reads_a_part();
    h.room.key_package(h.late_in, core::Bytes(kPackageBytes, 0xff));
    EXPECT_FALSE(otto.is_overflowed());
    for (const auto& t : h.room.read_voice(h.otto_in)) got.push_back(kind_and_user(t));

    auto expected = LargeHandOver::handed_over();
    expected.push_back("add_member " + std::to_string(LargeHandOver::late));
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(otto.is_overflowed());
}

// Otto, still reading a hand-over larger than his queue's limit, moves to the Stage and becomes
// its leader too, where more members wait than the lent items he holds leave room for by their
// handles. He stays, and gets both hand-overs whole and in order, then what was sent meanwhile.
TEST(VoiceHandOver, ALeaderStillReadingOneHandOverIsHandedTheNextWhole) {
    constexpr core::UserId sara = 30;  // leads the Stage until otto takes over
    constexpr core::UserId first_on_stage = 1000;
    constexpr core::UserId late_on_stage = 2000;
    constexpr std::size_t kOnStage = 64;
    std::vector<core::UserId> others{sara, late_on_stage};
    for (std::size_t i = 0; i < kOnStage; ++i) others.push_back(first_on_stage + i);
    LargeHandOver h{others};
    h.room.commit({core::ChannelCreated{kStage, 3, "Bühne", core::ChannelKind::voice, {}}});
    auto& otto = h.room.queues.at(h.otto_in);
    auto got = h.otto_reads_a_part();

    const auto sara_in = h.room.join(sara, kStage);
    h.room.op(h.otto_in, ClientMessage::JoinVoice{kStage});  // late leads the Lobby now
    for (std::size_t i = 0; i < kOnStage; ++i) {
        h.room.key_package(h.room.join(first_on_stage + i, kStage), core::Bytes(1024, 0x5a), kStage);
    }
    h.room.read_voice(sara_in);
    voice::leave_voice(*h.room.state, sara_in);
    h.room.key_package(h.room.join(late_on_stage, kStage), core::Bytes(1024, 0xa5), kStage);
    ASSERT_FALSE(otto.is_overflowed());
    for (const auto& t : h.room.read_voice(h.otto_in)) got.push_back(kind_and_user(t));

    auto expected = LargeHandOver::handed_over();
    expected.push_back("ready");
    expected.push_back("create_group");
    for (std::size_t i = 0; i < kOnStage; ++i) expected.push_back("add_member " + std::to_string(first_on_stage + i));
    expected.push_back("add_member " + std::to_string(late_on_stage));
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(otto.is_overflowed());
}

// The last waiting member leaves before otto's turn to add it comes; lea's queue, open but out of
// the room, still holds the very message. What otto was lent follows the room, not lea's queue.
TEST(VoiceHandOver, AMemberThatLeftIsNotAddedWhileAnotherQueueStillHoldsItsMessage) {
    LargeHandOver h;
    const auto last = LargeHandOver::first_waiting + LargeHandOver::waiting() - 1;
    voice::leave_voice(*h.room.state, h.waiting_in.back());

    std::vector<std::string> got;
    for (const auto& t : h.room.read_voice(h.otto_in)) got.push_back(kind_and_user(t));
    ASSERT_EQ(got.size(), LargeHandOver::waiting()) << "create_group and all but the one who left";
    EXPECT_EQ(std::ranges::count(got, "add_member " + std::to_string(last)), 0);
    std::vector<std::string> lea_holds;
    for (const auto& t : h.room.read_voice(h.lea_in)) lea_holds.push_back(kind_and_user(t));
    EXPECT_EQ(lea_holds, std::vector{"add_member " + std::to_string(last)}) << "the fixture holds what it should";
}

// One commit takes the rights to the room from its leader lea and from walt, who waits with a key
// package, at once. Nora, who stays, gets what the room holds once both are gone.
TEST(VoiceHandOver, PlacesEndedInOneCommitHandOverOnlyWhatRemains) {
    constexpr core::UserId lea = 10;
    constexpr core::UserId nora = 20;
    constexpr core::UserId walt = 30;
    constexpr core::RoleId guests = 50;
    auto denied = [](core::OverrideTarget target, core::Permissions what) { return core::Override{target, {}, what}; };
    const auto view = core::Permissions::VIEW_CHANNEL;
    using Target = core::OverrideTarget;
    struct Case {
        std::string_view name;
        std::vector<core::UserId> order;  // join order; lea first
        bool nora_waits;                  // otherwise lea welcomed her into the group
        bool through_role;                // JOIN_VOICE taken from the role lea and walt hold
        std::vector<std::string> nora_gets;
    };
    const Case cases[] = {
        {"nora in the group, walt behind her", {lea, nora, walt}, false, false,
         {text(VoiceMessage::RemoveMember{kLobby, lea})}},
        {"the same through a role", {lea, nora, walt}, false, true, {text(VoiceMessage::RemoveMember{kLobby, lea})}},
        {"walt ahead of nora", {lea, walt, nora}, false, false, {text(VoiceMessage::RemoveMember{kLobby, lea})}},
        {"nora waiting too", {lea, nora, walt}, true, false, {text(VoiceMessage::CreateGroup{kLobby})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room{{lea, nora, walt}};
        if (c.through_role) {
            core::Role role;
            role.id = guests;
            role.name = "Gäste";
            role.position = 1;
            room.commit({core::RoleCreated{role}, core::RoleAssigned{lea, core::RoleAssignment{guests, core::Scope::server()}},
                         core::RoleAssigned{walt, core::RoleAssignment{guests, core::Scope::server()}}});
        }
        std::map<core::UserId, std::uint64_t> connection;
        for (const auto user : c.order) connection[user] = room.join(user);
        room.key_package(connection[walt], {3, 0});
        room.key_package(connection[nora], {2, 0});
        if (!c.nora_waits) room.welcome(connection[lea], nora);
        room.read_voice(connection[nora]);

        const auto taken = c.through_role ? std::vector{denied(Target::role(guests), core::Permissions::JOIN_VOICE)}
                                          : std::vector{denied(Target::member(lea), view), denied(Target::member(walt), view)};
        room.commit({core::ChannelOverridesUpdated{kLobby, taken}});

        EXPECT_EQ(room.read_voice(connection[nora]), c.nora_gets);
        std::scoped_lock lock{room.state->voice_mutex};
        ASSERT_EQ(room.lobby().members.size(), 1u);
        EXPECT_TRUE(room.lobby().members.front().in_group);
        EXPECT_TRUE(room.lobby().pending_key_packages.empty());
    }
}

// Lea leaves while otto and jan wait without a key package. Between her leave and its delivery,
// jan's key package comes in and its whole operation runs: otto must still learn of his group
// before he is asked to add jan to it.
TEST(VoiceHandOver, ANewLeaderHearsOfItsGroupBeforeAnyoneIsAddedToIt) {
    constexpr core::UserId lea = 10;
    constexpr core::UserId otto = 20;
    constexpr core::UserId jan = 30;
    Room room{{lea, otto, jan}};
    const auto lea_in = room.join(lea);
    const auto otto_in = room.join(otto);
    const auto jan_in = room.join(jan);
    room.read_voice(otto_in);

    room.state->voice_leave_probe = [&] { room.key_package(jan_in, {7}); };
    voice::leave_voice(*room.state, lea_in);
    room.state->voice_leave_probe = nullptr;

    EXPECT_EQ(room.read_voice(otto_in), (std::vector{text(VoiceMessage::CreateGroup{kLobby}),
                                                     text(VoiceMessage::AddMember{kLobby, jan, {7}})}));
}

// The same race on real threads: key packages arrive from many members while the leader goes.
TEST(VoiceHandOver, ANewLeaderHearsOfItsGroupFirstWhileKeyPackagesArrive) {
    constexpr core::UserId lea = 10;
    constexpr core::UserId otto = 20;
    constexpr int kWaiting = 16;
    std::vector<core::UserId> all{lea, otto};
    for (int i = 0; i < kWaiting; ++i) all.push_back(100 + static_cast<core::UserId>(i));
    Room room{all};
    const auto lea_in = room.join(lea);
    const auto otto_in = room.join(otto);
    std::vector<std::uint64_t> waiting;
    for (int i = 0; i < kWaiting; ++i) waiting.push_back(room.join(100 + static_cast<core::UserId>(i)));
    room.read_voice(otto_in);

    const core::Bytes package(45 * 1024, 0x42);
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (const auto connection : waiting) {
        senders.emplace_back([&, connection] {
            while (!go) std::this_thread::yield();
            room.key_package(connection, package);
        });
    }
    go = true;
    // Lea goes while the key packages are coming in, not before the first nor after the last.
    for (std::size_t arrived = 0; arrived < kWaiting / 4;) {
        std::this_thread::yield();
        std::scoped_lock lock{room.state->voice_mutex};
        arrived = room.lobby().pending_key_packages.size();
    }
    voice::leave_voice(*room.state, lea_in);
    for (auto& sender : senders) sender.join();

    const auto got = room.read_voice(otto_in);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.front() == text(VoiceMessage::CreateGroup{kLobby})) << got.front().substr(0, 80);
    // Every waiting member reaches him, from the hand-over or from its own key package.
    for (int i = 0; i < kWaiting; ++i) {
        const std::string user = "\"user\":" + std::to_string(100 + i) + ",";
        EXPECT_TRUE(std::ranges::any_of(got, [&](const std::string& t) { return t.find(user) != std::string::npos; }))
            << user;
    }
}

// The forwarding unit reports a participant silent; by the time the notice is acted on, the
// connection that held it may hold a newer place, or only the voice state a move left it. The
// notice ends only the place of the participant it names.
TEST(VoiceHandOver, ASilenceNoticeEndsOnlyThePlaceOfItsParticipant) {
    static constexpr core::UserId anna = 10;
    static constexpr core::UserId ben = 20;
    struct Case {
        std::string_view name;
        // Between the look-up of the notice's participant and acting on it.
        void (*meanwhile)(Room&, std::uint64_t connection);
        bool ends;  // the notice ends anna's place
        bool place_stays;
        std::optional<core::ChannelId> voice_state;
    };
    const Case cases[] = {
        {"nothing: the place ends", [](Room&, std::uint64_t) {}, true, false, std::nullopt},
        {"the connection joins again",
         [](Room& room, std::uint64_t connection) { room.op(connection, ClientMessage::JoinVoice{kLobby}); }, false,
         true, kLobby},
        {"a moderator moves the member",
         [](Room& room, std::uint64_t) {
             std::scoped_lock lock{room.state->community_mutex};
             {
                 std::scoped_lock voice_lock{room.state->voice_mutex};
                 auto left = voice::move_user(room.state->voice, anna, kStage);
                 ASSERT_TRUE(left.has_value());
                 room.state->voice.post(std::move(left->messages));
             }
             room.state->community_dirty = true;
             room.state->commit({core::VoiceStateChanged{anna, kStage, false, false, false, false}});
         },
         false, false, kStage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room{{anna, ben}};
        room.commit({core::ChannelCreated{kStage, 3, "Bühne", core::ChannelKind::voice, {}}});
        const auto anna_in = room.join(anna);
        const auto ben_in = room.join(ben);
        std::uint32_t participant = 0;
        {
            std::scoped_lock lock{room.state->voice_mutex};
            participant = room.lobby().members.front().participant;
            ASSERT_EQ(voice::connection_of_participant(room.state->voice, participant), anna_in);
        }
        c.meanwhile(room, anna_in);
        room.read_voice(anna_in);
        room.read_voice(ben_in);

        voice::leave_voice(*room.state, anna_in, participant);

        EXPECT_EQ(voice::connections_of(room.state->voice, anna).size(), c.place_stays ? 1u : 0u);
        // Anna led: ben creates the group anew when her place ends, and only then.
        EXPECT_EQ(room.read_voice(ben_in), c.ends ? std::vector{text(VoiceMessage::CreateGroup{kLobby})}
                                                  : std::vector<std::string>{});
        EXPECT_TRUE(room.read_voice(anna_in).empty());
        const auto& states = room.state->community.voice_states;
        const auto state = states.find(anna);
        EXPECT_EQ(state == states.end() ? std::nullopt : std::optional{state->second.channel}, c.voice_state);
        EXPECT_EQ(room.state->voice.moved.contains(anna_in), c.voice_state == kStage) << "the move still answers";
    }
}

// Members that never read become leader in turn while many members wait with key packages: each
// is handed what the room holds, yet none holds more than its queue's limit of it. More members
// then send their key packages to it: it takes them until they alone reach the limit, and is
// closed then, holding at most the limit of each. A leader that reads gets it all, and what the
// room lets go meanwhile no queue keeps.
TEST(VoiceHandOver, LeadersThatNeverReadHoldNoMoreThanTheirLimit) {
    constexpr core::UserId lea = 10;
    constexpr int kStuck = 3;
    constexpr core::UserId first_late = 1000;
    const std::size_t waiting = gateway::kQueueLimitBytes / (60 * 1024) + 8;
    const std::size_t late_per_leader = gateway::kQueueLimitBytes / (60 * 1024) + 4;
    std::vector<core::UserId> all{lea};
    for (int i = 0; i < kStuck; ++i) all.push_back(20 + static_cast<core::UserId>(i));
    for (std::size_t i = 0; i < waiting; ++i) all.push_back(100 + i);
    for (std::size_t i = 0; i < kStuck * late_per_leader; ++i) all.push_back(first_late + i);
    all.push_back(99);  // the reader, last in line
    Room room{all};
    auto leader = room.join(lea);
    std::vector<std::uint64_t> stuck;
    for (int i = 0; i < kStuck; ++i) stuck.push_back(room.join(20 + static_cast<core::UserId>(i)));
    const auto reader = room.join(99);
    std::vector<std::uint64_t> joiners;
    for (std::size_t i = 0; i < waiting; ++i) {
        joiners.push_back(room.join(100 + i));
        room.key_package(joiners.back(), core::Bytes(45 * 1024, static_cast<std::uint8_t>(i)));
        room.read_voice(leader);  // the first leader keeps up
    }

    // Each stuck leader's user comes back from a fresh connection, which ends the stuck place
    // and hands the room on. What each stuck queue holds is taken as it stands, never passed on:
    // the waiting members handed over, and everything it was sent.
    struct Held {
        std::size_t handed = 0;
        std::size_t sent = 0;
        std::size_t add_members = 0;  // handed over
    };
    auto held_by = [&](std::uint64_t connection) {
        Held held;
        while (auto message = room.queues.at(connection).try_recv()) {
            const auto what = kind_and_user((*message)->text);
            const bool handed = what.starts_with("add_member ") && std::stoull(what.substr(11)) < first_late;
            (handed ? held.handed : held.sent) += held_bytes(*message);
            held.add_members += handed;
        }
        return held;
    };
    voice::leave_voice(*room.state, leader);
    core::UserId next_late = first_late;
    std::size_t pending = waiting;
    for (int i = 0; i < kStuck; ++i) {
        SCOPED_TRACE("stuck leader " + std::to_string(i));
        auto& queue = room.queues.at(stuck[i]);
        EXPECT_FALSE(queue.is_overflowed()) << "a hand-over alone overflows nobody";
        std::size_t taken = 0;  // what the queue took of the late packages before it overflowed
        for (std::size_t k = 0; k < late_per_leader && !queue.is_overflowed(); ++k, ++pending) {
            const core::Bytes package(45 * 1024, static_cast<std::uint8_t>(k));
            const auto weight = held_bytes(write_voice(VoiceMessage::AddMember{kLobby, next_late, package}));
            room.key_package(room.join(next_late++), package);
            if (!queue.is_overflowed()) taken += weight;
        }
        EXPECT_TRUE(queue.is_overflowed()) << "what was sent after the hand-over passed the limit";
        EXPECT_GT(taken, gateway::kQueueLimitBytes - 2 * 64 * 1024) << "the hand-over left it the whole limit";

        room.join(20 + static_cast<core::UserId>(i));  // rejoins at the end of the line
        const auto held = held_by(stuck[i]);
        EXPECT_LE(held.handed, gateway::kQueueLimitBytes);
        EXPECT_LE(held.sent, gateway::kQueueLimitBytes);
        EXPECT_GT(held.add_members, 0u) << "it was handed the room";
    }

    // The reader leads now and reads everything: the whole hand-over.
    std::size_t handed = 0;
    for (const auto& t : room.read_voice(reader)) handed += t.find(R"("kind":"add_member")") != std::string::npos;
    EXPECT_EQ(handed, pending);
}

}  // namespace
}  // namespace corvane::server
