/*
 * Tests the conversation actions. Each action takes the community and a request and returns either
 * the event to apply or the first CoreError found. people() builds a world of members 2 to 20 with
 * member 5 marked as a bot. The order tables break one rule per row to pin which error is reported
 * first. The case tables check participant counting, title trimming, ciphertext bounds, and how a
 * commit pairs its welcome with added devices.
 */
#include "core/src/conversations.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/tests/rules_world.hpp"

namespace corvane::core::testing {
namespace {

constexpr UserId kCreator = kActor;
constexpr UserId kBot = 5;
constexpr ConversationId kNew = 40;

World people() {
    World w;
    for (UserId u = 2; u <= 20; ++u) w.member(u);
    // Marking member 5 as a bot makes kBot usable wherever a bot must be rejected.
    w.community.members.at(kBot).profile.bot = true;
    return w;
}

struct CreateCase {
    World world = people();
    UserId creator = kCreator;
    std::vector<UserId> requested = {3, 4};
    std::optional<std::string> title = "Team";
};

TEST(CreateConversation, ReportsTheFirstViolationInOrder) {
    // Rows follow the checking order: creator membership, creator is a bot, unknown user,
    // requested bot, participant count, title length. Eleven is the creator plus the ten requested
    // users, and a 65-character title is rejected as an invalid name.
    const std::vector<OrderRow<CreateCase, CoreError>> rows = {
        {"creator not a member", [](CreateCase& s) { s.creator = 99; }, CoreError::not_member()},
        {"creator is a bot", [](CreateCase& s) { s.world.community.members.at(kCreator).profile.bot = true; },
         CoreError::bot_in_conversation(kCreator)},
        {"unknown user among too many", [](CreateCase& s) { s.requested.insert(s.requested.begin(), 98); },
         CoreError::unknown_member(98)},
        {"bot requested", [](CreateCase& s) { s.requested.insert(s.requested.begin(), kBot); },
         CoreError::bot_in_conversation(kBot)},
        {"eleven participants", [](CreateCase& s) { s.requested = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15}; },
         CoreError::invalid_conversation_size()},
        {"title too long", [](CreateCase& s) { s.title = std::string(65, 't'); }, CoreError::invalid_name()},
    };
    expect_check_order(CreateCase{}, rows, [](CreateCase& s) {
        return actions::create_conversation(s.world.community, s.creator, kNew, s.requested, s.title);
    });
}

TEST(CreateConversation, CountsDistinctParticipantsAndTrimsTheTitle) {
    const World w = people();
    struct Case {
        const char* what;
        std::vector<UserId> requested;
        std::optional<std::string> title;
        std::optional<std::vector<UserId>> members;
        std::optional<std::string> stored_title;
    };
    // Participants are deduplicated and always include the creator, who is listed first, and the
    // rest follow in first-seen order. A conversation with only the creator is rejected, while
    // creator plus nine others is accepted. Titles are trimmed, including the ideographic space,
    // and a title left blank is stored as no title.
    const Case cases[] = {
        {"nobody else", {}, std::nullopt, std::nullopt, std::nullopt},
        {"only oneself", {kCreator, kCreator}, std::nullopt, std::nullopt, std::nullopt},
        {"one other, named thrice", {3, 3, kCreator, 3}, std::nullopt, std::vector<UserId>{kCreator, 3}, std::nullopt},
        {"nine others", {3, 4, 6, 7, 8, 9, 10, 11, 12}, std::nullopt,
         std::vector<UserId>{kCreator, 3, 4, 6, 7, 8, 9, 10, 11, 12}, std::nullopt},
        {"blank title", {3}, "  \u3000", std::vector<UserId>{kCreator, 3}, std::nullopt},
        {"padded title", {3}, "  Lagebesprechung ", std::vector<UserId>{kCreator, 3}, "Lagebesprechung"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = actions::create_conversation(w.community, kCreator, kNew, c.requested, c.title);
        // Cases without an expected member list are the ones where the distinct participant count
        // is out of range.
        if (!c.members) {
            EXPECT_EQ(error_of(result), CoreError::invalid_conversation_size());
            continue;
        }
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result.value(),
                  (ConversationCreated{kCreator, Conversation{kNew, *c.members, c.stored_title, 0}}));
    }
}

constexpr ConversationId kTalk = 30;

TEST(SendEncryptedMessage, NeedsAParticipantAndBoundedCiphertext) {
    World w = people();
    w.conversation(kTalk, {kCreator, 3});
    w.channel(21);
    const Bytes limit(kMaxOpaqueBytes, 0xab);
    const Bytes over(kMaxOpaqueBytes + 1, 0xab);
    const auto send = [&](UserId sender, ConversationId id, const Bytes& data) {
        return actions::send_encrypted_message(w.community, sender, id, 500, data, 1234);
    };
    // Membership is checked before the size, so a non-member with oversized data still gets
    // not_member.
    EXPECT_EQ(error_of(send(99, kTalk, over)), CoreError::not_member());
    // A member who is not a participant gets unknown_channel for the conversation.
    EXPECT_EQ(error_of(send(4, kTalk, over)), CoreError::unknown_channel(kTalk));
    EXPECT_EQ(error_of(send(kCreator, 21, limit)), CoreError::unknown_channel(21));  // a channel is no conversation
    EXPECT_EQ(error_of(send(kCreator, kTalk, over)), CoreError::invalid_message_length());
    // Ciphertext must be from 1 to kMaxOpaqueBytes bytes long, so both the empty buffer and the
    // one over the limit fail.
    EXPECT_EQ(error_of(send(kCreator, kTalk, Bytes{})), CoreError::invalid_message_length());

    const auto sent = send(3, kTalk, limit);
    ASSERT_TRUE(sent.has_value());
    // The event carries the ciphertext as an MlsCiphertext body, and the fields not set here keep
    // their defaults, so there are no attachments.
    MessageCreated expected;
    expected.message = 500;
    expected.channel = kTalk;
    expected.author = 3;
    expected.body = MlsCiphertext{limit};
    expected.timestamp_ms = 1234;
    EXPECT_EQ(sent.value(), expected);
}

struct CommitCase {
    World world = [] {
        World w = people();
        // The conversation stands at epoch 4, and the default request names that epoch, so the
        // base case is accepted.
        w.conversation(kTalk, {kCreator, 3}, 4);
        return w;
    }();
    UserId sender = kCreator;
    std::uint64_t epoch = 4;
    Bytes commit = {1, 2, 3};
    std::optional<Bytes> welcome = Bytes{9};
    std::vector<DeviceId> added = {77};
};

Result<ConversationCommitted, CoreError> run_commit(const CommitCase& s) {
    // post_commit takes the welcome as an optional span. The span points into s.welcome, so s must
    // outlive the call.
    std::optional<std::span<const std::uint8_t>> welcome;
    if (s.welcome) welcome = std::span<const std::uint8_t>{*s.welcome};
    return actions::post_commit(s.world.community, s.sender, 8, kTalk, s.epoch, s.commit, welcome, s.added);
}

TEST(PostCommit, ReportsTheFirstViolationInOrder) {
    // Rows follow the checking order: membership, participation, epoch, and then commit size.
    // stale_epoch carries the conversation's current epoch, 4.
    const std::vector<OrderRow<CommitCase, CoreError>> rows = {
        {"not a member", [](CommitCase& s) { s.sender = 99; }, CoreError::not_member()},
        {"left the conversation", [](CommitCase& s) { s.sender = 4; }, CoreError::unknown_channel(kTalk)},
        {"stale epoch", [](CommitCase& s) { s.epoch = 3; }, CoreError::stale_epoch(4)},
        {"empty commit", [](CommitCase& s) { s.commit.clear(); }, CoreError::invalid_message_length()},
    };
    expect_check_order(CommitCase{}, rows, [](CommitCase& s) { return run_commit(s); });
}

TEST(PostCommit, WelcomeGoesWithAddedDevices) {
    struct Case {
        const char* what;
        std::size_t commit_size;
        std::optional<std::size_t> welcome_size;
        std::vector<DeviceId> added;
        bool accepted;
    };
    // Commit and welcome are each limited to 1 to kMaxOpaqueBytes bytes, and a welcome must come
    // exactly when devices are added. Every failure here reports invalid_message_length.
    const Case cases[] = {
        {"plain commit", 1, std::nullopt, {}, true},
        {"largest commit and welcome", kMaxOpaqueBytes, kMaxOpaqueBytes, {77, 78}, true},
        {"commit too large", kMaxOpaqueBytes + 1, std::nullopt, {}, false},
        {"welcome too large", 1, kMaxOpaqueBytes + 1, {77}, false},
        {"empty welcome", 1, 0, {77}, false},
        {"welcome without added devices", 1, 1, {}, false},
        {"added devices without welcome", 1, std::nullopt, {77}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CommitCase s;
        s.commit.assign(c.commit_size, 1);
        s.welcome = c.welcome_size ? std::optional<Bytes>{Bytes(*c.welcome_size, 2)} : std::nullopt;
        s.added = c.added;
        const auto result = run_commit(s);
        if (!c.accepted) {
            EXPECT_EQ(error_of(result), CoreError::invalid_message_length());
            continue;
        }
        ASSERT_TRUE(result.has_value());
        // The event echoes the epoch the commit was made against (4) and does not advance it.
        EXPECT_EQ(result.value(), (ConversationCommitted{kTalk, kCreator, 8, 4, s.commit, s.welcome, s.added}));
    }
}

TEST(Conversations, ParticipantTest) {
    World w = people();
    w.conversation(kTalk, {kCreator, 3});
    EXPECT_TRUE(is_conversation_participant(w.community.conversations, kTalk, 3));
    EXPECT_FALSE(is_conversation_participant(w.community.conversations, kTalk, 4));
    // An unknown conversation id yields false and is not treated as an error.
    EXPECT_FALSE(is_conversation_participant(w.community.conversations, 31, 3));
}

}  // namespace
}  // namespace corvane::core::testing
