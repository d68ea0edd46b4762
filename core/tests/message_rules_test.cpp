/*
 * Tests for the plain-message and reaction rules and for emoji key parsing. Each order test starts
 * from a case struct with default fields. Its table rows each carry a label, a lambda that changes
 * the case, and the error expected, and expect_check_order runs them against a lambda that calls
 * the action. Other tables fix how message length is counted, which texts parse as emoji keys, and
 * which reaction changes give an event, no event or a refusal.
 */
#include "core/src/message_rules.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/src/emoji_key_parse.hpp"
#include "core/tests/rules_world.hpp"

namespace corvane::core::testing {
namespace {

// The writer is the fixture's actor, so changing the permissions of kWriterRole changes what the
// writer may do, as the reaction tests do.
constexpr UserId kWriter = kActor;
constexpr RoleId kWriterRole = kActorRole;

// Joins times copies of piece; zero or a negative count gives an empty string. It builds texts
// with an exact character count, e.g. repeat("ä", 4000) is 4000 characters but 8000 bytes.
std::string repeat(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// The actor holds exactly the rights in granted, and kOther is a second member, so each test
// chooses the writer's rights by what it passes here.
World chat_world(Permissions granted) {
    World w;
    w.actor(granted).member(kOther).places();
    return w;
}

// Each row below changes one field of these defaults: the user, the channel or the text.
struct PlainCase {
    World world = chat_world(Permissions::VIEW_CHANNEL | Permissions::SEND_MESSAGES);
    UserId user = kWriter;
    ChannelId channel = kChannel;
    std::string text = "hallo";
};

TEST(PlainMessage, ReportsTheFirstViolationInOrder) {
    // Rows go from membership to channel existence, then the conversation channel that needs
    // encryption, then text length. The blank row uses an ideographic space, so trimming must
    // treat Unicode white space as blank, not only ASCII.
    const std::vector<OrderRow<PlainCase, CoreError>> rows = {
        {"not a member", [](PlainCase& s) { s.user = 99; }, CoreError::not_member()},
        {"unknown channel", [](PlainCase& s) { s.channel = 999; }, CoreError::unknown_channel(999)},
        {"conversation", [](PlainCase& s) { s.channel = kConversation; }, CoreError::encryption_required()},
        {"blank", [](PlainCase& s) { s.text = " \t\u3000"; }, CoreError::invalid_message_length()},
    };
    // Attachments are passed as false, so a blank text cannot be saved by an attachment here.
    expect_check_order(PlainCase{}, rows, [](PlainCase& s) {
        return actions::check_plain_message(s.world.community, s.user, s.channel, s.text, false);
    });

    // Sending rights are judged before the text.
    const World reader = chat_world(Permissions::VIEW_CHANNEL);
    // A 5000-character text would also fail the length check, so getting the missing SEND_MESSAGES
    // error shows the permission check runs first.
    EXPECT_EQ(error_of(actions::check_plain_message(reader.community, kWriter, kChannel, repeat("x", 5000), false)),
              CoreError::missing_permission(Permissions::SEND_MESSAGES));
}

TEST(PlainMessage, CountsCharactersOfTheUntrimmedText) {
    const World w = chat_world(Permissions::VIEW_CHANNEL | Permissions::SEND_MESSAGES);
    struct Case {
        const char* what;
        std::string text;
        bool attachments;
        bool accepted;
    };
    // With an attachment, an empty or blank text passes, but the upper limit still holds, so 4001
    // characters fail. 4000 "ä" are 8000 bytes and still pass, so the count is in characters. Two
    // blanks plus 3999 characters make 4001 and are refused, so blanks are counted before any
    // trimming.
    const Case cases[] = {
        {"blank with an attachment", "   ", true, true},
        {"empty with an attachment", "", true, true},
        {"empty alone", "", false, false},
        {"4000 two-byte characters", repeat("ä", 4000), false, true},
        {"3999 plus two leading blanks", "  " + repeat("x", 3999), false, false},
        {"4001 with an attachment", repeat("x", 4001), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = actions::check_plain_message(w.community, kWriter, kChannel, c.text, c.attachments);
        EXPECT_EQ(result.has_value(), c.accepted);
        // error() is read only when a refusal was expected and happened. An unexpected accept has
        // already failed the line above.
        if (!c.accepted && !result.has_value()) {
            EXPECT_EQ(result.error(), CoreError::invalid_message_length());
        }
    }
}

TEST(EmojiKeyParse, AcceptsCustomIdsAndEmojiSequences) {
    struct Case {
        std::string text;
        std::optional<EmojiKey> key;
    };
    // A custom key is "custom:" followed by decimal digits only. Leading zeros are allowed.
    // 18446744073709551615 is the largest 64-bit value and one more is refused. Signs, spaces,
    // trailing letters, an empty number and a capital prefix all fail. Unicode keys allow
    // modifier, keycap and zero-width-joiner sequences. Bare letters, digits, '#', white space,
    // trailing blanks of any kind and an empty text are refused. Sixteen copies of one emoji pass
    // and seventeen do not.
    const Case cases[] = {
        {"custom:7", EmojiKey::custom(7)},
        {"custom:007", EmojiKey::custom(7)},
        {"custom:18446744073709551615", EmojiKey::custom(18446744073709551615u)},
        {"custom:18446744073709551616", std::nullopt},
        {"custom:", std::nullopt},
        {"custom:+7", std::nullopt},
        {"custom:-7", std::nullopt},
        {"custom:7a", std::nullopt},
        {"custom: 7", std::nullopt},
        {"\u2764", EmojiKey::unicode("\u2764")},
        {"👍🏽", EmojiKey::unicode("👍🏽")},
        {"1\uFE0F\u20E3", EmojiKey::unicode("1\uFE0F\u20E3")},  // keycap one
        {"#\uFE0F\u20E3", EmojiKey::unicode("#\uFE0F\u20E3")},
        {"👨\u200D👩\u200D👧\u200D👦", EmojiKey::unicode("👨\u200D👩\u200D👧\u200D👦")},
        {"a\u20E3", std::nullopt},  // a keycap admits only '#', '*' and digits
        {"a", std::nullopt},
        {"#", std::nullopt},
        {"1", std::nullopt},
        {"\t", std::nullopt},
        {"\u3000", std::nullopt},
        {"👍\u00A0", std::nullopt},
        {"👍\u0085", std::nullopt},
        {"👍 ", std::nullopt},
        {"", std::nullopt},
        {repeat("😀", 16), EmojiKey::unicode(repeat("😀", 16))},
        {repeat("😀", 17), std::nullopt},
        {"\xF0\x9F", std::nullopt},  // a cut-off sequence is no character at all
        {"Custom:7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_emoji_key(c.text), c.key);
        if (c.key) {
            // Each accepted key must round-trip: parsing its fmt() output gives back the same key.
            EXPECT_EQ(parse_emoji_key(c.key->fmt()), c.key);
        }
    }
    EXPECT_EQ(EmojiKey::custom(7).fmt(), "custom:7");
}

// The message under test sits between two neighbours, so a lookup must match the id rather than
// take the first message.
constexpr MessageId kMessage = 100;
const Permissions kReactor = Permissions::VIEW_CHANNEL | Permissions::READ_HISTORY | Permissions::ADD_REACTIONS;

// Every message is placed in kChannel, the channel passed to set_reaction.
Message message(MessageId id, std::vector<Reaction> reactions = {}) {
    Message m;
    m.id = id;
    m.channel = kChannel;
    m.reactions = std::move(reactions);
    return m;
}

// Builds reactions on custom emojis 1 to 20, each by user 3. The order test shows that a message
// holding these refuses a further distinct emoji.
std::vector<Reaction> twenty_reactions() {
    std::vector<Reaction> reactions;
    for (EmojiId id = 1; id <= 20; ++id) reactions.push_back({EmojiKey::custom(id), {3}});
    return reactions;
}

struct ReactionCase {
    World world = chat_world(kReactor);
    // s.messages[1] is the message with id kMessage.
    std::vector<Message> messages = {message(kMessage - 1), message(kMessage), message(kMessage + 1)};
    MessageId message_id = kMessage;
    std::string emoji = "👍";
};

TEST(SetReaction, ReportsTheFirstViolationInOrder) {
    // Rows run from emoji parsing to channel visibility, the right to react, whether the custom
    // emoji exists, the message id and the 20-emoji limit. "custom:5" is unknown here because this
    // world registers no custom emojis.
    const std::vector<OrderRow<ReactionCase, ReactionRefusal>> rows = {
        {"not an emoji", [](ReactionCase& s) { s.emoji = "a"; }, CoreError::invalid_emoji()},
        {"channel hidden",
         [](ReactionCase& s) { s.world.channel_override(kChannel, testing::deny_member(kWriter, Permissions::VIEW_CHANNEL)); },
         ChannelHidden{kChannel}},
        {"may not react",
         [](ReactionCase& s) { s.world.community.server.roles.at(kWriterRole).permissions -= Permissions::ADD_REACTIONS; },
         CoreError::missing_permission(Permissions::ADD_REACTIONS)},
        {"unknown custom emoji", [](ReactionCase& s) { s.emoji = "custom:5"; }, CoreError::invalid_emoji()},
        {"unknown message", [](ReactionCase& s) { s.message_id = 999; }, CoreError::unknown_message(999)},
        {"21st emoji", [](ReactionCase& s) { s.messages[1].reactions = twenty_reactions(); },
         CoreError::too_many_reactions()},
    };
    expect_check_order(ReactionCase{}, rows, [](ReactionCase& s) {
        return actions::set_reaction(s.world.community, s.messages, kWriter, kChannel, s.message_id, s.emoji,
                                     ReactionChange::add);
    });
    // Not even members learn of channels they cannot see; an outsider is told the same.
    const ReactionCase plain;
    // User 99 is no member, yet gets the same ChannelHidden refusal as a member denied sight, so
    // the answer does not reveal whether the channel exists.
    const auto outsider = actions::set_reaction(plain.world.community, plain.messages, 99, kChannel, kMessage, "👍",
                                                ReactionChange::add);
    EXPECT_EQ(error_of(outsider), ReactionRefusal{ChannelHidden{kChannel}});
}

TEST(SetReaction, ProducesAnEventOnlyForARealChange) {
    const EmojiKey thumbs = EmojiKey::unicode("👍");
    ReactionCase s;
    // Registering emojis 1 to 20 lets custom keys in that range pass the existence check.
    for (EmojiId id = 1; id <= 20; ++id) s.world.community.emojis[id] = Emoji{id, "e" + std::to_string(id), 0, false, 1};
    s.messages[1].reactions = twenty_reactions();
    // The writer already reacts with custom:1. The second slot becomes custom:5, reacted to only
    // by user 3.
    s.messages[1].reactions[0].users = {kWriter};                     // custom:1 by the writer
    s.messages[1].reactions[1] = Reaction{EmojiKey::custom(5), {3}};  // custom:5 by someone else
    const auto run = [&](std::string_view emoji, ReactionChange change) {
        return actions::set_reaction(s.world.community, s.messages, kWriter, kChannel, kMessage, emoji, change);
    };
    const auto removed = [](EmojiKey key) -> std::optional<Event> {
        return ReactionRemoved{kMessage, kChannel, kWriter, std::move(key)};
    };
    const auto added = [](EmojiKey key) -> std::optional<Event> {
        return ReactionAdded{kMessage, kChannel, kWriter, std::move(key)};
    };

    // Adding a reaction that is already there gives an empty optional, not an error.
    EXPECT_EQ(run("custom:1", ReactionChange::add).value(), std::nullopt);  // already there
    EXPECT_EQ(run("custom:1", ReactionChange::remove).value(), removed(EmojiKey::custom(1)));
    EXPECT_EQ(run("custom:5", ReactionChange::add).value(), added(EmojiKey::custom(5)));  // one more user is fine
    EXPECT_EQ(run("custom:5", ReactionChange::remove).value(), std::nullopt);
    EXPECT_EQ(run("👍", ReactionChange::remove).value(), std::nullopt);  // never made: no error either
    // Twenty distinct emojis are present, so a new one is refused. A new user on an existing emoji
    // (custom:5) was accepted above.
    EXPECT_EQ(error_of(run("👍", ReactionChange::add)), ReactionRefusal{CoreError::too_many_reactions()});

    // Cutting the list to three reactions frees room. The third slot now holds custom:404, which
    // is not among the registered emojis.
    s.messages[1].reactions.resize(3);
    s.messages[1].reactions[2] = Reaction{EmojiKey::custom(404), {kWriter}};  // its emoji was deleted
    EXPECT_EQ(run("👍", ReactionChange::add).value(), added(thumbs));
    EXPECT_EQ(run("custom:404", ReactionChange::remove).value(), removed(EmojiKey::custom(404)));
    // Removing the reaction of an unregistered emoji still works, but adding it fails as an
    // invalid emoji.
    EXPECT_EQ(error_of(run("custom:404", ReactionChange::add)), ReactionRefusal{CoreError::invalid_emoji()});

    // Taking a reaction back needs no right to react.
    s.world.community.server.roles.at(kWriterRole).permissions -= Permissions::ADD_REACTIONS;
    EXPECT_EQ(run("custom:1", ReactionChange::remove).value(), removed(EmojiKey::custom(1)));
    // Without READ_HISTORY even a removal is refused, so that right is checked for both changes.
    s.world.community.server.roles.at(kWriterRole).permissions -= Permissions::READ_HISTORY;
    EXPECT_EQ(error_of(run("custom:1", ReactionChange::remove)),
              ReactionRefusal{CoreError::missing_permission(Permissions::READ_HISTORY)});
}

}  // namespace
}  // namespace corvane::core::testing
