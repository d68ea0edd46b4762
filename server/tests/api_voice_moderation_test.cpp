/*
 * Tests the moderator routes under /members/{id} that disconnect a member, server-mute or deafen
 * them, and move them between voice channels. It also tests how voice messages reach gateway
 * connections. VoiceWorld sets up an owner and a target, links an SFU router to the state, and
 * commits a second voice channel and an owner-only conversation. enter_voice commits the target's
 * voice state and can also register a gateway connection and join the Lobby room, giving the
 * target a place in the voice registry. Helpers read voice state under community_mutex and places
 * under voice_mutex, read participant flags through router->inspect, and drain the connection's
 * queue to see what was sent.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/permissions.hpp"
#include "server/src/gateway/connection.hpp"
#include "server/src/gateway/server_message.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/voice/rooms.hpp"
#include "server/tests/accounts_world.hpp"
#include "sfu/src/router.hpp"

namespace corvane::server {
namespace {

using testing::AccountsWorld;
using testing::error_json;
using testing::SignedIn;

// kText and kLobby are the ids that the move errors and the voice message texts expect. kStage and
// kConversation are committed by VoiceWorld's constructor.
constexpr core::ChannelId kText = 4;
constexpr core::ChannelId kLobby = 5;
constexpr core::ChannelId kStage = 900;          // a second voice channel
constexpr core::ChannelId kConversation = 901;   // an encrypted conversation of the owner's

// An owner (the moderator), a member in voice on the Lobby and the unit linked.
struct VoiceWorld {
    AccountsWorld world;
    // The router is shared with the state through set_sfu, so tests can inspect the participants
    // the moderation routes change.
    std::shared_ptr<sfu::SharedRouter> router = std::make_shared<sfu::SharedRouter>();
    SignedIn owner;
    SignedIn target;
    std::uint64_t connection = 0;  // the target's gateway connection, registered as the gateway does
    // The queue stays empty until enter_voice registers a connection; sent() then returns nothing.
    std::optional<gateway::ConnectionReceiver> queue;

    VoiceWorld() {
        owner = world.register_owner();
        target = world.register_member("ziel");
        world.state().set_sfu(SfuLink{"127.0.0.1:1", router});
        std::scoped_lock lock{state().community_mutex};
        // This commit runs under community_mutex like every direct commit in these tests. The
        // conversation has only the owner as a member.
        state().commit({core::ChannelCreated{kStage, 3, "Bühne", core::ChannelKind::voice, {}},
                        core::ConversationCreated{owner.user, core::Conversation{kConversation, {owner.user}, {}, 0}}});
    }
    AppState& state() { return world.state(); }

    // The voice state of the gateway's join, and optionally the place in the room.
    void enter_voice(bool with_place = true) {
        {
            std::scoped_lock lock{state().community_mutex};
            state().commit({core::VoiceStateChanged{target.user, kLobby, true, false, true, true}});
        }
        if (!with_place) return;
        // The test registers the connection itself and then joins the Lobby room for it.
        auto [id, receiver] = gateway::register_connection(state());
        connection = id;
        queue.emplace(std::move(receiver));
        std::scoped_lock lock{state().voice_mutex};
        // ASSERT_TRUE in this void helper returns only from the helper, so a failed join leaves
        // the calling test running without a place.
        ASSERT_TRUE(voice::join(state().voice, connection, target.user, kLobby, false, false));
    }
    std::optional<core::VoiceState> voice_state() {
        std::scoped_lock lock{state().community_mutex};
        auto found = state().community.voice_states.find(target.user);
        if (found == state().community.voice_states.end()) return std::nullopt;
        return found->second;
    }
    // These are pairs of a connection id and the channel that the voice registry holds for the
    // target.
    std::vector<std::pair<std::uint64_t, core::ChannelId>> places() {
        std::scoped_lock lock{state().voice_mutex};
        return voice::connections_of(state().voice, target.user);
    }
    std::uint32_t participant() {
        std::scoped_lock lock{state().voice_mutex};
        // This reads the participant id of the Lobby room's first member; at() throws if there is
        // no Lobby room.
        return state().voice.rooms.at(kLobby).members.front().participant;
    }
    std::pair<bool, bool> unit_flags(std::uint32_t id) {
        return router->inspect([&](const sfu::SfuRouter& r) {
            const auto* p = r.participant(id);
            // An unknown participant reads as (false, false), the same as an unmuted one, so that
            // pair alone does not prove the participant exists.
            return p ? std::pair{p->muted, p->deafened} : std::pair{false, false};
        });
    }
    // The texts that reached the target's connection since the last call.
    std::vector<std::string> sent() {
        std::vector<std::string> texts;
        // The loop drains until try_recv yields nothing and returns the texts in arrival order.
        while (queue) {
            auto next = queue->try_recv();
            if (!next) break;
            texts.push_back((*next)->text);
        }
        return texts;
    }
    // Every call carries the owner's token, so the owner is always the moderator.
    testing::HttpReply call(std::string_view method, const std::string& path, const std::string& body = {}) {
        return world.call(method, path, body, owner.token);
    }
    // For example, a tail of "/voice" becomes "/members/<target id>/voice".
    std::string path(std::string_view tail) { return "/members/" + std::to_string(target.user) + std::string{tail}; }
};

TEST(VoiceModeration, DisconnectEndsThePlaceAndTheVoiceStateAndLogsIt) {
    VoiceWorld w;
    w.enter_voice();
    const auto id = w.participant();
    // This drains the message produced by joining, so the next check sees only the disconnect's
    // message.
    w.sent();  // its ready
    const auto reply = w.call("POST", w.path("/disconnect"));
    EXPECT_EQ(reply.status, 204u) << reply.body;
    // Channel 5 is kLobby, the room the place was in.
    EXPECT_EQ(w.sent(), std::vector<std::string>{R"({"op":"voice","d":{"kind":"removed","channel":5}})"});
    EXPECT_FALSE(w.voice_state().has_value());
    EXPECT_TRUE(w.places().empty());
    // The participant is also removed from the unit, not just from the registry.
    EXPECT_FALSE(w.router->inspect([&](const sfu::SfuRouter& r) { return r.participant(id) != nullptr; }));
    std::scoped_lock lock{w.state().community_mutex};
    ASSERT_EQ(w.state().community.moderation_log.size(), 1u);
    EXPECT_EQ(w.state().community.moderation_log[0].action, core::ModerationAction::disconnect);
    EXPECT_EQ(w.state().community.moderation_log[0].username, "ziel");
}

TEST(VoiceModeration, DisconnectOfAVoiceStateWithoutPlaceClearsIt) {
    VoiceWorld w;
    w.enter_voice(/*with_place=*/false);
    EXPECT_EQ(w.call("POST", w.path("/disconnect")).status, 204u);
    EXPECT_FALSE(w.voice_state().has_value());
}

TEST(VoiceModeration, RefusalsChangeNothing) {
    struct Case {
        const char* method;
        std::string tail;
        std::string body;
        unsigned status;
        std::string code;
        std::string message;
    };
    VoiceWorld w;
    const std::string target = std::to_string(w.target.user);
    // These run before the target is in voice, so a move to a real voice channel is refused with
    // the same 409 as the disconnect. Rows with an empty message check only the status.
    const Case cases[] = {
        {"POST", "/disconnect", "", 409, "conflict", "Benutzer " + target + " ist in keinem Voice-Kanal"},
        {"PUT", "/voice", R"({"muted":null})", 400, "invalid_input", ""},
        {"PUT", "/voice/channel", R"({})", 400, "invalid_input", ""},
        {"PUT", "/voice/channel", R"({"channel":5})", 409, "conflict",
         "Benutzer " + target + " ist in keinem Voice-Kanal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail + " " + c.body);
        const auto reply = w.call(c.method, w.path(c.tail), c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.message.empty()) {
            EXPECT_EQ(reply.body, error_json(c.code, c.message));
        }
    }
    // Acting on oneself is refused by every route.
    const std::string self = "/members/" + std::to_string(w.owner.user);
    // The owner targets their own id; only the reply body is checked, since these rows give no
    // status.
    for (const auto& [method, tail, body] : {std::tuple{"POST", "/disconnect", ""}, std::tuple{"PUT", "/voice", "{}"},
                                             std::tuple{"PUT", "/voice/channel", R"({"channel":900})"}}) {
        const auto reply = w.call(method, self + tail, body);
        EXPECT_EQ(reply.body, error_json("forbidden", "Mitglieder können sich nicht selbst moderieren")) << tail;
    }
    std::scoped_lock lock{w.state().community_mutex};
    // None of the refused calls wrote a moderation log entry.
    EXPECT_TRUE(w.state().community.moderation_log.empty());
}

TEST(VoiceModeration, MuteAndDeafenReachTheUnitAndSpeakStillCounts) {
    VoiceWorld w;
    w.enter_voice();
    const auto id = w.participant();
    // Sending only deafened also sets server_muted, as the member checks below show.
    EXPECT_EQ(w.call("PUT", w.path("/voice"), R"({"deafened":true})").status, 204u);
    {
        std::scoped_lock lock{w.state().community_mutex};
        const auto& member = w.state().community.members.at(w.target.user);
        EXPECT_TRUE(member.server_muted);
        EXPECT_TRUE(member.server_deafened);
    }
    EXPECT_EQ(w.unit_flags(id), (std::pair{true, true}));

    // An empty body clears both flags, on the member and in the unit.
    EXPECT_EQ(w.call("PUT", w.path("/voice"), "{}").status, 204u);
    EXPECT_EQ(w.unit_flags(id), (std::pair{false, false}));

    // Without SPEAK in the Lobby the member stays muted in the unit after an unmute.
    {
        std::scoped_lock lock{w.state().community_mutex};
        // The override is committed straight into the state; the route then recomputes the unit's
        // mute from it.
        w.state().commit({core::ChannelOverridesUpdated{
            kLobby, {core::Override{core::OverrideTarget::member(w.target.user), {}, core::Permissions::SPEAK}}}});
    }
    EXPECT_EQ(w.call("PUT", w.path("/voice"), R"({"muted":false})").status, 204u);
    // The server mute is lifted, but the unit keeps the member muted because SPEAK is missing;
    // deafen stays off.
    EXPECT_EQ(w.unit_flags(id), (std::pair{true, false}));
}

TEST(VoiceModeration, MuteOfAMemberOutOfVoiceIsRecorded) {
    VoiceWorld w;
    // The target has no voice state, yet the call succeeds and the flag is stored on the member.
    EXPECT_EQ(w.call("PUT", w.path("/voice"), R"({"muted":true})").status, 204u);
    std::scoped_lock lock{w.state().community_mutex};
    EXPECT_TRUE(w.state().community.members.at(w.target.user).server_muted);
}

TEST(VoiceModeration, MoveRefusesWhatIsNoOtherVoiceChannel) {
    VoiceWorld w;
    w.enter_voice();
    const std::string target = std::to_string(w.target.user);
    struct Case {
        core::ChannelId channel;
        unsigned status;
        std::string body;
    };
    // The same channel gives 409, a text channel or conversation gives 400, and an unknown id
    // gives 404.
    const Case cases[] = {
        {kLobby, 409, error_json("conflict", "Benutzer " + target + " ist schon in diesem Voice-Kanal")},
        {kText, 400, error_json("invalid_input", "Kanal 4 ist kein Voice-Kanal")},
        {kConversation, 400, error_json("invalid_input", "Kanal 901 ist kein Voice-Kanal")},
        {12345, 404, error_json("not_found", "Kanal 12345 existiert nicht")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        const auto reply = w.call("PUT", w.path("/voice/channel"), "{\"channel\":" + std::to_string(c.channel) + "}");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // After all refusals the target is still in the Lobby with exactly one place.
    EXPECT_EQ(w.voice_state()->channel, kLobby);
    EXPECT_EQ(w.places().size(), 1u);
}

TEST(VoiceModeration, MoveTakesThePlaceAndMovesTheVoiceStateWithStreamsOff) {
    VoiceWorld w;
    w.enter_voice();
    w.sent();  // its ready
    const auto reply = w.call("PUT", w.path("/voice/channel"), R"({"channel":900})");
    EXPECT_EQ(reply.status, 204u) << reply.body;
    // The message names both the old channel 5 and the new channel 900.
    EXPECT_EQ(w.sent(), std::vector<std::string>{R"({"op":"voice","d":{"kind":"moved","channel":5,"to":900}})"});
    const auto state = w.voice_state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, (core::VoiceState{kStage, true, false, false, false}));
    // The place is ended rather than moved, and the voice state alone points at kStage.
    EXPECT_TRUE(w.places().empty()) << "the client joins the target itself";
}

TEST(VoiceModeration, MoveWithoutPlaceRunsTheTestsThenRefusesWithoutChange) {
    VoiceWorld w;
    w.enter_voice(/*with_place=*/false);
    const auto reply = w.call("PUT", w.path("/voice/channel"), R"({"channel":900})");
    // Channel 900 is a valid voice channel, so this refusal comes from the missing place, and the
    // voice state is left on kLobby.
    EXPECT_EQ(reply.body,
              error_json("conflict", "Benutzer " + std::to_string(w.target.user) + " ist in keinem Voice-Kanal"));
    EXPECT_EQ(w.voice_state()->channel, kLobby);
}

TEST(VoiceDelivery, ReachesOnlyRegisteredOpenConnectionsInOrder) {
    // This is a bare AppState with no accounts, used only to test message delivery.
    auto state = AppState::create(AppState::Init{});
    auto [open_id, open_queue] = gateway::register_connection(*state);
    std::uint64_t closed_id = 0;
    {
        // The receiver is dropped at the end of this block, which makes the connection count as
        // closed.
        auto [id, gone] = gateway::register_connection(*state);
        closed_id = id;
    }  // the receiving end is gone: the connection has closed
    // Id 999 was never registered and closed_id has no receiver, so only the two messages for
    // open_id arrive, in vector order.
    Addressed messages;
    messages.emplace_back(999, VoiceMessage::Removed{1});
    messages.emplace_back(open_id, VoiceMessage::Removed{1});
    messages.emplace_back(closed_id, VoiceMessage::Removed{1});
    messages.emplace_back(open_id, VoiceMessage::Moved{1, 2});
    state->send_voice(std::move(messages));
    std::vector<std::string> texts;
    while (auto next = open_queue.try_recv()) texts.push_back((*next)->text);
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"op":"voice","d":{"kind":"removed","channel":1}})",
                                               R"({"op":"voice","d":{"kind":"moved","channel":1,"to":2}})"}));

    // A connection in no room leaves without a message or an event.
    const auto seq = state->next_seq.load();
    voice::leave_voice(*state, open_id);
    EXPECT_FALSE(open_queue.try_recv().has_value());
    EXPECT_EQ(state->next_seq.load(), seq);
}

}  // namespace
}  // namespace corvane::server
