/*
 * Tests the voice rules: the order in which join_voice refuses, the flags it records on a join,
 * and how update_voice_state filters and compares requests. voice_world gives the speaker and
 * kOther a role with viewing, joining, speaking, streaming and video rights, and holds a voice
 * channel and the text channel kText. Each test adjusts overrides, moderation flags or stored
 * voice states before calling an action.
 */
#include "core/src/voice_presence.hpp"

#include <gtest/gtest.h>

#include "core/tests/rules_world.hpp"

namespace corvane::core::testing {
namespace {

constexpr UserId kSpeaker = kActor;
constexpr RoleId kVoiceRole = kActorRole;
// Every right a voice member uses, so a test can deny one through an override and watch its
// effect.
const Permissions kVoicePerms = Permissions::VIEW_CHANNEL | Permissions::JOIN_VOICE | Permissions::SPEAK |
                                Permissions::STREAM | Permissions::VIDEO;
constexpr ChannelId kVoice = kChannel;
constexpr ChannelId kText = 21;

World voice_world() {
    World w;
    w.actor(kVoicePerms).member(kOther, {kVoiceRole}).places(ChannelKind::voice).channel(kText);
    return w;
}

TEST(JoinVoice, ReportsTheFirstViolationInOrder) {
    struct Case {
        World world = voice_world();
        UserId user = kSpeaker;
        ChannelId channel = kVoice;
    };
    const std::vector<OrderRow<Case, CoreError>> rows = {
        {"not a member", [](Case& s) { s.user = 99; }, CoreError::not_member()},
        {"unknown channel", [](Case& s) { s.channel = 999; }, CoreError::unknown_channel(999)},
        {"cannot see it", [](Case& s) { s.world.channel_override(s.channel, testing::deny_member(kSpeaker, Permissions::VIEW_CHANNEL)); },
         CoreError::missing_permission(Permissions::VIEW_CHANNEL)},
        {"text channel", [](Case& s) { s.channel = kText; }, CoreError::not_voice_channel(kText)},
    };
    // The rows follow the order in which join_voice checks: membership, channel existence,
    // visibility, then channel kind.
    expect_check_order(Case{}, rows, [](Case& s) {
        return actions::join_voice(s.world.community, s.user, JoinVoiceRequest{s.channel, false, false});
    });

    World w = voice_world();
    // A participant of a conversation holds no JOIN_VOICE there.
    EXPECT_EQ(error_of(actions::join_voice(w.community, kSpeaker, {30, false, false})),
              CoreError::missing_permission(Permissions::JOIN_VOICE));
    // With several required rights missing, the error names them all together rather than only the
    // first.
    w.channel_override(kVoice, testing::deny_everyone(Permissions::VIEW_CHANNEL | Permissions::JOIN_VOICE));
    EXPECT_EQ(error_of(actions::join_voice(w.community, kSpeaker, {kVoice, false, false})),
              CoreError::missing_permission(Permissions::VIEW_CHANNEL | Permissions::JOIN_VOICE));
}

TEST(JoinVoice, FlagsFromRequestModerationAndSpeakRight) {
    struct Case {
        const char* what;
        bool self_muted, self_deafened, server_muted, server_deafened, may_speak;
        bool recorded_muted, recorded_deafened;
        bool unit_muted, unit_deafened;
    };
    // The recorded flags come from the request, with deafening implying muting. The unit flags
    // come from moderation and the speak right instead. Server mute, server deafen or a missing
    // SPEAK mutes, and only server deafen deafens.
    const Case cases[] = {
        {"plain", false, false, false, false, true, false, false, false, false},
        {"self-deafened is self-muted too", false, true, false, false, true, true, true, false, false},
        {"self-mute does not reach the unit", true, false, false, false, true, true, false, false, false},
        {"server-muted", false, false, true, false, true, false, false, true, false},
        {"server-deafened", false, false, false, true, true, false, false, true, true},
        {"without SPEAK", false, false, false, false, false, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w = voice_world();
        MemberInfo& m = w.community.members.at(kSpeaker);
        m.server_muted = c.server_muted;
        m.server_deafened = c.server_deafened;
        if (!c.may_speak) w.channel_override(kVoice, testing::deny_everyone(Permissions::SPEAK));
        w.in_voice(kSpeaker, 99, VoiceState{0, false, false, true, true});  // elsewhere; not consulted
        const auto join = actions::join_voice(w.community, kSpeaker, {kVoice, c.self_muted, c.self_deafened});
        ASSERT_TRUE(join.has_value());
        // The last two flags of the recorded change stay false on every join, whatever the request
        // holds.
        EXPECT_EQ(join.value(), (VoiceJoin{VoiceStateChanged{kSpeaker, kVoice, c.recorded_muted, c.recorded_deafened,
                                                             false, false},
                                           c.unit_muted, c.unit_deafened}));
    }
}

TEST(UpdateVoiceState, DropsWhatIsNotAllowedAndSkipsNonChanges) {
    World w = voice_world();
    const auto update = [&](VoiceStateRequest r) { return actions::update_voice_state(w.community, kSpeaker, r); };
    EXPECT_EQ(update({true, true, true, true}), std::nullopt);  // in no voice channel: ignored

    w.in_voice(kSpeaker, kVoice, VoiceState{0, false, false, false, false});
    EXPECT_EQ(update({false, false, false, false}), std::nullopt);
    // Deafened without muted is recorded as muted too, as on joining.
    EXPECT_EQ(update({false, true, true, true}), (VoiceStateChanged{kSpeaker, kVoice, true, true, true, true}));

    w.channel_override(kVoice, testing::deny_member(kSpeaker, Permissions::VIDEO | Permissions::STREAM));
    EXPECT_EQ(update({false, false, false, true}), std::nullopt);  // video silently off: nothing changes
    // Denied flags are dropped rather than refused: the mute is kept and the two flags whose
    // rights were taken come back false.
    EXPECT_EQ(update({true, false, true, true}), (VoiceStateChanged{kSpeaker, kVoice, true, false, false, false}));

    w.community.voice_states.at(kSpeaker).self_video = true;  // from before the right was taken
    // The stored flag is on while the right is gone, so the request with it forced off differs
    // from the store and is reported as a change.
    EXPECT_EQ(update({false, false, false, true}), (VoiceStateChanged{kSpeaker, kVoice, false, false, false, false}));
}

}  // namespace
}  // namespace corvane::core::testing
