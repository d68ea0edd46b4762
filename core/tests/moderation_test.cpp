/*
 * Tests three moderation rules: whether an actor may act on a target, how a moderation reason is
 * trimmed and limited, and moving a member between voice channels. moderated_world gives the
 * moderator a role at position 5 with kick and move rights. The target holds a member role at
 * position 1, and the owner is a further member. The order tests change one field of a valid case
 * per row, and the other tests probe ranks, a conversation channel and the flags a move carries
 * over.
 */
#include "core/src/moderation.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/tests/rules_world.hpp"

namespace corvane::core::testing {
namespace {

// The moderator acts on a target who ranks below them.
constexpr UserId kMod = kActor;
constexpr RoleId kModRole = kActorRole;
// The moderator has kick and move rights but no ban right.
const Permissions kModPerms = Permissions::VIEW_CHANNEL | Permissions::JOIN_VOICE | Permissions::KICK_MEMBERS |
                              Permissions::MOVE_MEMBERS;
constexpr UserId kTarget = kOther;
// Its position 1 puts the target below the moderator's position 5.
constexpr RoleId kMemberRole = 11;
const Permissions kMemberPerms = Permissions::VIEW_CHANNEL | Permissions::JOIN_VOICE | Permissions::SPEAK;

World moderated_world() {
    World w;
    // The second argument is the role position, so the moderator outranks the member role.
    w.actor(kModPerms, 5).role(kMemberRole, 1, kMemberPerms);
    w.member(kOwner).member(kTarget, {kMemberRole});
    return w;
}

struct TargetCase {
    World world;
    UserId actor;
    UserId target;
};

TEST(CheckTarget, ReportsTheFirstViolationInOrder) {
    const TargetCase valid{moderated_world(), kMod, kTarget};
    // Rows run from actor membership to target membership, acting on oneself, the owner as target,
    // the required right at server level, and finally rank. Giving the target the moderator's own
    // role gives an equal rank, and equal rank is refused.
    const std::vector<OrderRow<TargetCase, CoreError>> rows = {
        {"actor not a member", [](TargetCase& s) { s.actor = 99; }, CoreError::not_member()},
        {"target not a member", [](TargetCase& s) { s.target = 98; }, CoreError::unknown_member(98)},
        {"acting on oneself", [](TargetCase& s) { s.target = s.actor; },
         CoreError::moderation(ModerationError::self_moderation)},
        {"target is the owner", [](TargetCase& s) { s.target = kOwner; },
         CoreError::moderation(ModerationError::target_is_owner)},
        {"permission missing at server level",
         [](TargetCase& s) { s.world.community.server.roles.at(kModRole).permissions -= Permissions::KICK_MEMBERS; },
         CoreError::missing_permission(Permissions::KICK_MEMBERS)},
        {"target ranks level", [](TargetCase& s) { s.world.assign(s.target, kModRole, Scope::server()); },
         CoreError::moderation(ModerationError::target_not_lower)},
    };
    expect_check_order(valid, rows, [](TargetCase& s) {
        // KICK_MEMBERS is the right asked for; the moderator holds it through kModRole.
        return moderation::check_target(s.world.community, s.actor, s.target, Permissions::KICK_MEMBERS);
    });
}

TEST(CheckTarget, RanksDecideWhoMayActOnWhom) {
    World w = moderated_world();
    // User 4 holds a rightless role at kMaxPosition. User 5 holds no role. User 6 holds role 21
    // (position 9, moderator rights) only within channel 7.
    w.role(20, kMaxPosition, Permissions{}).member(4, {20});   // a role at the very top
    w.member(5);                                               // no roles at all
    w.role(21, 9, kModPerms).member(6).assign(6, 21, Scope::channel(7));  // the power only in a channel
    const auto& c = w.community;

    // The self check applies even to the owner.
    EXPECT_EQ(error_of(moderation::check_target(c, kOwner, kOwner, Permissions::KICK_MEMBERS)),
              CoreError::moderation(ModerationError::self_moderation));
    // The owner's rank is the largest position, so a role stored there is out of even their reach.
    EXPECT_EQ(error_of(moderation::check_target(c, kOwner, 4, Permissions::KICK_MEMBERS)),
              CoreError::moderation(ModerationError::target_not_lower));
    // The owner holds no role with BAN_MEMBERS, yet passes, so ownership alone supplies the right.
    EXPECT_TRUE(moderation::check_target(c, kOwner, kTarget, Permissions::BAN_MEMBERS).has_value());
    // A target without server roles ranks below everyone who has one.
    auto roleless = moderation::check_target(c, kMod, 5, Permissions::KICK_MEMBERS);
    ASSERT_TRUE(roleless.has_value());
    // On success the value points to the target's member entry, whose user field is the target id.
    EXPECT_EQ(roleless.value()->user, 5u);
    // Scoped roles give neither server permissions nor rank.
    EXPECT_EQ(error_of(moderation::check_target(c, 6, 5, Permissions::KICK_MEMBERS)),
              CoreError::missing_permission(Permissions::KICK_MEMBERS));
}

TEST(NormalizeReason, TrimsBlanksAndLimitsCharacters) {
    const std::string limit_umlauts = [] {
        std::string s;
        for (int i = 0; i < 512; ++i) s += "ä";
        return s;
    }();
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> stored;
        bool refused;
    };
    // An absent, empty or blank reason gives no reason rather than an error. Ends are trimmed,
    // including the ideographic space, while inner double spaces stay. The limit is 512 characters
    // after trimming, so 513 fail.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"", std::nullopt, false},
        {"   \t ", std::nullopt, false},
        {" Spam \u3000", "Spam", false},
        {"zu  viel", "zu  viel", false},
        {limit_umlauts, limit_umlauts, false},  // 512 characters, 1024 bytes
        {" " + limit_umlauts + " ", limit_umlauts, false},
        {limit_umlauts + "x", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        // Turns the optional string into an optional string_view over the same text.
        const auto result = moderation::normalize_reason(c.given ? std::optional<std::string_view>{*c.given}
                                                                 : std::nullopt);
        if (c.refused) {
            EXPECT_EQ(error_of(result), CoreError::reason_too_long());
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result.value(), c.stored);
        }
    }
}

// Two voice channels to move between, and one default-kind channel that is not a voice channel.
constexpr ChannelId kFrom = 20;
constexpr ChannelId kTo = 21;
constexpr ChannelId kText = 22;

struct MoveCase {
    World world;
    UserId actor = kMod;
    ChannelId channel = kTo;
};

MoveCase move_case() {
    MoveCase s{moderated_world()};
    s.world.channel(kFrom, ChannelKind::voice).channel(kTo, ChannelKind::voice).channel(kText);
    // The target starts in kFrom. The flags given here are expected back unchanged after a move.
    s.world.in_voice(kTarget, kFrom, VoiceState{0, true, false, true, false});
    return s;
}

TEST(MoveMember, ReportsTheFirstViolationInOrder) {
    // Rows run from actor membership to the target being in voice, the actor seeing the
    // destination, the destination being a voice channel, the target being there already, and the
    // target's right to join it.
    const std::vector<OrderRow<MoveCase, CoreError>> rows = {
        {"actor may not move", [](MoveCase& s) { s.actor = 99; }, CoreError::not_member()},
        {"target not in voice", [](MoveCase& s) { s.world.community.voice_states.erase(kTarget); },
         CoreError::not_in_voice(kTarget)},
        {"actor cannot see the channel",
         [](MoveCase& s) { s.world.channel_override(s.channel, testing::deny_member(kMod, Permissions::VIEW_CHANNEL)); },
         CoreError::missing_permission(Permissions::VIEW_CHANNEL)},
        {"not a voice channel", [](MoveCase& s) { s.channel = kText; }, CoreError::not_voice_channel(kText)},
        {"already there", [](MoveCase& s) { s.world.community.voice_states[kTarget].channel = s.channel; },
         CoreError::already_in_channel(kTarget)},
        {"target may not join there",
         [](MoveCase& s) { s.world.channel_override(s.channel, testing::deny_member(kTarget, Permissions::JOIN_VOICE)); },
         CoreError::missing_permission(Permissions::JOIN_VOICE)},
    };
    expect_check_order(move_case(), rows, [](MoveCase& s) {
        // The target is always kTarget; only the actor and destination vary.
        return moderation::move_member(s.world.community, s.actor, kTarget, s.channel);
    });
}

TEST(MoveMember, RefusesOtherTargetsAndKeepsOwnFlags) {
    MoveCase s = move_case();
    s.world.conversation(30, {kMod, kTarget});
    const auto& c = s.world.community;
    // An id naming no channel fails as an unknown channel.
    EXPECT_EQ(error_of(moderation::move_member(c, kMod, kTarget, 999)), CoreError::unknown_channel(999));
    // The actor takes part in the conversation, so it passes the view check, but it is no place
    // to move anyone into.
    EXPECT_EQ(error_of(moderation::move_member(c, kMod, kTarget, 30)), CoreError::not_voice_channel(30));

    // Missing sight alone is reported as the missing join right too.
    s.world.channel_override(kTo, testing::deny_member(kTarget, Permissions::VIEW_CHANNEL));
    EXPECT_EQ(error_of(moderation::move_member(c, kMod, kTarget, kTo)),
              CoreError::missing_permission(Permissions::JOIN_VOICE));
    // Clearing the destination's overrides undoes the deny, so the next move is valid.
    s.world.community.channels.at(kTo).overrides.clear();

    const auto moved = moderation::move_member(c, kMod, kTarget, kTo);
    ASSERT_TRUE(moved.has_value());
    // The event names the target and kTo and repeats the flags the target already had in kFrom.
    EXPECT_EQ(moved.value(), (VoiceStateChanged{kTarget, kTo, true, false, true, false}));
}

}  // namespace
}  // namespace corvane::core::testing
