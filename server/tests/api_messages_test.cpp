/*
 * Drives the message routes through MessagesWorld with two people: an owner holding every right
 * and a plain member. Sending is checked for its reply, its published MessageCreated event, its
 * stored form and the order in which its refusals are reached. History is checked for paging and
 * clamping, and reactions for idempotence, limits and their own refusal order. Small helpers build
 * route paths and JSON bodies. deny_in produces an override event that tests commit to take a
 * right away from everyone in a channel.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/permissions.hpp"
#include "server/tests/messages_world.hpp"

namespace corvane::server {
namespace {

using core::Permissions;
using testing::b64;
using testing::id_of;
using testing::kGeneral;
using testing::message_text;
using testing::MessagesWorld;
using testing::Person;

// Containers are addressed by numeric id; kGeneral is 4 in this world, as the stored form in the
// first test shows.
std::string messages_path(core::Id container) { return "/channels/" + std::to_string(container) + "/messages"; }

// Writes an object with content and attachments keys through json::Writer, so the text is escaped
// rather than pasted into the body.
std::string with_attachments(std::string_view text, const std::vector<core::FileId>& files) {
    std::string body;
    json::Writer w{body};
    w.begin_object();
    w.key("content");
    w.string(text);
    w.key("attachments");
    json::write(w, files);
    w.end_object();
    return body;
}

// Denies `permissions` to everyone in the channel.
core::Event deny_in(core::ChannelId channel, Permissions permissions) {
    // An override for everyone whose first permission set is empty and whose second holds the
    // rights being denied; tests commit it to change what the member may do.
    return core::ChannelOverridesUpdated{
        channel, {core::Override{core::OverrideTarget::everyone(), Permissions{}, permissions}}};
}

// Each test builds a fresh world, so ids, files and messages never carry over between tests.
struct World {
    MessagesWorld world;
    Person owner = world.person("owner");
    Person member = world.person("member");
};

// A send answers only with the new id. Its event carries the author and the users mentioned by
// <@id>. The history entry omits empty lists and the false mention_everyone flag.
TEST(SendMessage, AnswersOnlyTheIdAndPublishesTheMessage) {
    World w;
    // Subscribed before posting, so the MessageCreated event is waiting for try_recv.
    auto events = w.world.state().events.subscribe();
    auto reply = w.world.post(messages_path(kGeneral), R"({"content":"Hallo <@)" + std::to_string(w.member.user) + R"(>"})",
                              w.owner);
    ASSERT_EQ(reply.status, 201u) << reply.body;
    const auto id = id_of(reply);
    EXPECT_EQ(reply.body, "{\"id\":" + std::to_string(id) + "}");

    auto received = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventChannel::Value>(received));
    const auto* created = std::get_if<core::MessageCreated>(&std::get<EventChannel::Value>(received)->event);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->message, id);
    EXPECT_EQ(created->author, w.owner.user);
    EXPECT_EQ(created->mentions, std::vector<core::UserId>{w.member.user});

    // The stored form leaves out the empty lists and a false flag.
    auto page = w.world.get(messages_path(kGeneral), w.member);
    // The literal channel 4 is kGeneral's id.
    EXPECT_EQ(page.body, "[{\"id\":" + std::to_string(id) + ",\"channel\":4,\"author\":" + std::to_string(w.owner.user) +
                             ",\"body\":{\"kind\":\"plaintext\",\"data\":\"Hallo <@" + std::to_string(w.member.user) +
                             ">\"},\"timestamp_ms\":" + std::to_string(created->timestamp_ms) + ",\"mentions\":[" +
                             std::to_string(w.member.user) + "]}]");
}

struct SendCase {
    std::string_view name;
    core::Id container;
    std::string body;
    unsigned status;
    // Compared as a prefix, because the body reader's own messages continue with details.
    std::string message;  // a prefix is enough for the body reader's texts
};

// Each case fails at one check. An unknown container is reported before the text is judged. A
// ciphertext paired with text or attachments is refused before attachment 1 is ever looked up.
// Malformed bodies fail deserialization with 400. No refused send may be stored.
TEST(SendMessage, RefusalsInTheOrderOfTheChecks) {
    World w;
    std::string four_thousand;
    // 4000 characters of two bytes each: the longest text accepted, since length is counted in
    // characters.
    for (int i = 0; i < 4000; ++i) four_thousand += "ä";
    // "blank text" shows that a text of only blanks counts as empty, yet "4001 with trailing
    // blank" is refused, so blanks do count toward the length. A ciphertext sent to a channel gets
    // 404, and non-canonical padding fails deserialization.
    const SendCase cases[] = {
        {"unknown container", 999999, R"({"content":"x"})", 404, "Kanal nicht gefunden"},
        {"blank text", kGeneral, R"({"content":"  \n "})", 400, "Nachricht muss 1 bis 4000 Zeichen haben"},
        {"absent text", kGeneral, R"({})", 400, "Nachricht muss 1 bis 4000 Zeichen haben"},
        {"4001 with trailing blank", kGeneral, R"({"content":")" + four_thousand + R"( "})", 400,
         "Nachricht muss 1 bis 4000 Zeichen haben"},
        {"ciphertext with a blank", kGeneral, R"({"content":" ","ciphertext":")" + b64("x") + "\"}", 400,
         "Ciphertext ohne Text und Anhänge"},
        {"ciphertext with attachments", kGeneral, R"({"attachments":[1],"ciphertext":")" + b64("x") + "\"}", 400,
         "Ciphertext ohne Text und Anhänge"},
        {"ciphertext to a channel", kGeneral, R"({"ciphertext":")" + b64("x") + "\"}", 404, "Kanal 4 existiert nicht"},
        {"content null", kGeneral, R"({"content":null})", 400,
         "Failed to deserialize the JSON body into the target type"},
        {"padding not canonical", kGeneral, R"({"ciphertext":"eA"})", 400,
         "Failed to deserialize the JSON body into the target type"},
        {"array longer than the record", kGeneral, R"(["x",[],null,1])", 400, "Failed to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = w.world.post(messages_path(c.container), c.body, w.member);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_TRUE(message_text(reply).starts_with(c.message)) << reply.body;
    }
    // None of the refused sends was stored.
    EXPECT_TRUE(w.world.history(kGeneral, "", w.owner).empty());

    // Accepted: 4000 two-byte characters, and the array form with its tail left off.
    EXPECT_NE(w.world.say(kGeneral, four_thousand, w.member), 0u);
    EXPECT_EQ(w.world.post(messages_path(kGeneral), R"(["kurz"])", w.member).status, 201u);
}

// Refused sends, including one to an unknown container, still advance the id counter, which the
// exact id of the second accepted message pins down.
TEST(SendMessage, RefusedSendsUseUpTheirIds) {
    World w;
    const auto first = w.world.say(kGeneral, "eins", w.member);
    EXPECT_EQ(w.world.post(messages_path(kGeneral), R"({"content":" "})", w.member).status, 400u);
    EXPECT_EQ(w.world.post(messages_path(999999), R"({"content":"x"})", w.member).status, 404u);
    EXPECT_EQ(w.world.say(kGeneral, "zwei", w.member), first + 3);
}

// With SEND_MESSAGES denied, the rights error comes first, even though eleven copies of a
// never-uploaded file id would fail both the count and the lookup.
TEST(SendMessage, WithoutSendRightTheAttachmentsAreNotLookedAt) {
    World w;
    w.world.commit({deny_in(kGeneral, Permissions::SEND_MESSAGES)});
    std::vector<core::FileId> eleven(11, 12345);
    auto reply = w.world.post(messages_path(kGeneral), with_attachments("x", eleven), w.member);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(message_text(reply), "fehlendes Recht Permissions(SEND_MESSAGES)");
}

// A message takes at most ten attachments, each one the sender's own upload and unused. Refused
// requests reserve nothing: mine and other are attached successfully afterwards.
TEST(SendMessage, AttachmentsMustBeOwnUnusedAndAtMostTen) {
    World w;
    const auto mine = w.world.upload(w.member);
    const auto other = w.world.upload(w.member);
    const auto foreign = w.world.upload(w.owner);
    std::vector<core::FileId> eleven;
    // Eleven of the member's own files, so only the count can fail.
    for (int i = 0; i < 11; ++i) eleven.push_back(w.world.upload(w.member));

    struct Case {
        std::string_view name;
        std::vector<core::FileId> files;
        unsigned status;
        std::string message;
    };
    // Another user's file is answered like a missing one, with 404. A file listed twice in one
    // request is refused as already in use, naming that file.
    const Case refusals[] = {
        {"eleven", eleven, 400, "höchstens 10 Anhänge je Nachricht"},
        {"someone else's", {mine, foreign}, 404, "Datei nicht gefunden"},
        {"missing", {777777}, 404, "Datei nicht gefunden"},
        {"twice in one request", {mine, other, mine}, 400, "Datei " + std::to_string(mine) + " wird schon verwendet"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto reply = w.world.post(messages_path(kGeneral), with_attachments("x", c.files), w.member);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(message_text(reply), c.message);
    }

    // A blank text passes with an attachment and is kept as sent.
    auto sent = w.world.post(messages_path(kGeneral), with_attachments("   ", {other, mine}), w.member);
    ASSERT_EQ(sent.status, 201u) << sent.body;
    auto page = w.world.history(kGeneral, "", w.member);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(std::get<core::Plaintext>(page[0].body).text, "   ");
    ASSERT_EQ(page[0].attachments.size(), 2u);
    EXPECT_EQ(page[0].attachments[0].id, other);
    // The name comes from the upload helper.
    EXPECT_EQ(page[0].attachments[0].name, "bild.png");
    EXPECT_EQ(page[0].attachments[1].id, mine);

    // Once attached, a file is in use.
    auto again = w.world.post(messages_path(kGeneral), with_attachments("x", {mine}), w.member);
    EXPECT_EQ(again.status, 400u);
    EXPECT_EQ(message_text(again), "Datei " + std::to_string(mine) + " wird schon verwendet");
}

TEST(SendMessage, MentionsKeepMembersAndEveryoneNeedsItsRight) {
    World w;
    const std::string text = "<@999999> <@" + std::to_string(w.member.user) + "> `<@" + std::to_string(w.owner.user) +
                             ">` hallo @everyone";
    w.world.say(kGeneral, text, w.member);
    w.world.say(kGeneral, text, w.owner);
    w.world.say(kGeneral, "mail@everyone.de", w.owner);
    // History lists oldest first, so page[0] is the member's message.
    auto page = w.world.history(kGeneral, "", w.owner);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].mentions, std::vector<core::UserId>{w.member.user});
    EXPECT_FALSE(page[0].mention_everyone);  // the member lacks MENTION_EVERYONE
    EXPECT_EQ(std::get<core::Plaintext>(page[0].body).text, text);
    EXPECT_TRUE(page[1].mention_everyone);  // the owner holds every right
    EXPECT_FALSE(page[2].mention_everyone);
}

// The default page is the newest 50. limit is clamped to 1..100. before is exclusive and need not
// be an existing id. Unknown keys are ignored, and a page is returned oldest first. Malformed
// values answer 400.
TEST(History, PagesBeforeAnIdWithTheLimitClamped) {
    World w;
    std::vector<core::MessageId> ids;
    {
        // 120 messages planted the way the send route commits them, with a gap before each.
        std::vector<core::Event> events;
        for (int i = 0; i < 120; ++i) {
            core::MessageCreated e;
            // The first id drawn is discarded, leaving an unused id before each message, so
            // ids[10] - 1 lies between ids[9] and ids[10].
            w.world.state().draw_id();
            e.message = w.world.state().draw_id();
            e.channel = kGeneral;
            e.author = w.member.user;
            e.body = core::Plaintext{"m" + std::to_string(i)};
            ids.push_back(e.message);
            events.emplace_back(std::move(e));
        }
        w.world.commit(std::move(events));
    }
    auto ids_of = [](const std::vector<core::Message>& page) {
        std::vector<core::MessageId> out;
        for (const auto& m : page) out.push_back(m.id);
        return out;
    };
    // slice(a, b) copies ids[a..b), oldest first; slice(7, 10) is the three messages just before
    // ids[10].
    auto slice = [&](std::size_t from, std::size_t to) {
        return std::vector<core::MessageId>(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                            ids.begin() + static_cast<std::ptrdiff_t>(to));
    };
    struct Case {
        std::string query;
        std::vector<core::MessageId> expected;
    };
    // No query gives 50 messages (70..120). limit=0 becomes 1; limit=101 and limit=500 become 100
    // (20..120). before at the largest 64-bit value returns the newest; before=0 returns nothing.
    // %2B decodes to a plus sign, which the number reader accepts.
    const Case cases[] = {
        {"", slice(70, 120)},
        {"?limit=0", slice(119, 120)},
        {"?limit=101", slice(20, 120)},
        {"?limit=500&other=x", slice(20, 120)},
        {"?limit=3&before=" + std::to_string(ids[10]), slice(7, 10)},
        {"?limit=3&before=" + std::to_string(ids[10] - 1), slice(7, 10)},  // an id between two messages
        {"?before=" + std::to_string(ids[2]), slice(0, 2)},
        {"?limit=2&before=18446744073709551615", slice(118, 120)},
        {"?before=0", {}},
        {"?before=%2B" + std::to_string(ids[1]), slice(0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(ids_of(w.world.history(kGeneral, c.query, w.member)), c.expected);
    }

    // Refused values: a non-number, a negative, 4294967296 (beyond 32 bits for limit), a repeated
    // before, 18446744073709551616 (beyond 64 bits) and an empty value.
    const std::string unreadable[] = {"?limit=abc", "?limit=-1", "?limit=4294967296", "?before=1&before=2",
                                      "?before=18446744073709551616", "?limit="};
    for (const auto& query : unreadable) {
        SCOPED_TRACE(query);
        auto reply = w.world.get(messages_path(kGeneral) + query, w.member);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_TRUE(message_text(reply).starts_with("Failed to deserialize query string: ")) << reply.body;
    }
}

// An unknown container answers 404. Without READ_HISTORY the member gets 200 with an empty list.
// Without VIEW_CHANNEL, the existing channel is answered exactly like an unknown one.
TEST(History, HiddenIsNotFoundAndWithoutReadHistoryEmpty) {
    World w;
    w.world.say(kGeneral, "hallo", w.owner);
    EXPECT_EQ(w.world.get(messages_path(999999), w.member).status, 404u);
    w.world.commit({deny_in(kGeneral, Permissions::READ_HISTORY)});
    auto empty = w.world.get(messages_path(kGeneral), w.member);
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "[]");
    w.world.commit({deny_in(kGeneral, Permissions::VIEW_CHANNEL)});
    auto hidden = w.world.get(messages_path(kGeneral), w.member);
    EXPECT_EQ(hidden.status, 404u);
    EXPECT_EQ(message_text(hidden), "Kanal nicht gefunden");
}

// Four threads, two per container, send ten messages each. Both lists must end with 20 messages
// sorted by id, however the sends interleave.
TEST(SendMessage, ManyConcurrentSendsKeepEveryListSorted) {
    World w;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&w, t] {
            for (int i = 0; i < 10; ++i) w.world.say(t % 2 == 0 ? kGeneral : testing::kLobby, "x", w.member);
        });
    }
    for (auto& thread : threads) thread.join();
    // Read under data_mutex after every thread has joined. Only these two containers hold
    // messages, so each list must hold 20.
    std::scoped_lock lock{w.world.state().data_mutex};
    for (const auto& [container, list] : w.world.state().data.messages) {
        EXPECT_EQ(list.size(), 20u);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                                   [](const core::Message& a, const core::Message& b) { return a.id < b.id; }));
    }
}

// ---------------------------------------------------------------- reactions

std::string reaction_path(core::Id container, core::MessageId message, std::string_view emoji) {
    // The emoji must already be percent-encoded by the caller; it is pasted as the last path
    // segment.
    return messages_path(container) + "/" + std::to_string(message) + "/reactions/" + std::string{emoji};
}

// PUT and DELETE answer 204 whether or not anything changes. A sequence number is used up only
// when the set of reactions actually changes.
TEST(Reactions, AreIdempotentAndPublishNothingWhenNothingChanges) {
    World w;
    const auto message = w.world.say(kGeneral, "hallo", w.owner);
    const auto path = reaction_path(kGeneral, message, "%F0%9F%91%8D");  // 👍

    EXPECT_EQ(w.world.call("DELETE", path, {}, w.member).status, 204u);  // never made
    // next_seq is read before and after calls to count what was published.
    const auto before = w.world.next_seq();
    EXPECT_EQ(w.world.call("PUT", path, {}, w.member).status, 204u);
    EXPECT_EQ(w.world.next_seq(), before + 1);
    EXPECT_EQ(w.world.call("PUT", path, {}, w.member).status, 204u);
    EXPECT_EQ(w.world.next_seq(), before + 1);
    EXPECT_EQ(w.world.call("PUT", path, {}, w.owner).status, 204u);
    EXPECT_EQ(w.world.call("PUT", reaction_path(kGeneral, message, "%E2%9D%A4"), {}, w.owner).status, 204u);  // ❤

    auto page = w.world.history(kGeneral, "", w.member);
    ASSERT_EQ(page[0].reactions.size(), 2u);
    EXPECT_EQ(page[0].reactions[0].emoji.text, "👍");
    // Users are kept in the order in which they reacted.
    EXPECT_EQ(page[0].reactions[0].users, (std::vector<core::UserId>{w.member.user, w.owner.user}));

    // The last user taking a reaction back removes its entry; the rest keep their order.
    EXPECT_EQ(w.world.call("DELETE", path, {}, w.member).status, 204u);
    EXPECT_EQ(w.world.call("DELETE", path, {}, w.owner).status, 204u);
    page = w.world.history(kGeneral, "", w.member);
    ASSERT_EQ(page[0].reactions.size(), 1u);
    EXPECT_EQ(page[0].reactions[0].emoji.text, "❤");
    const auto after = w.world.next_seq();
    EXPECT_EQ(w.world.call("DELETE", path, {}, w.owner).status, 204u);
    EXPECT_EQ(w.world.next_seq(), after);
}

// A message holds at most 20 distinct emojis. A new emoji beyond that is refused with 409, but
// adding a user to an existing emoji is allowed, and removing an emoji frees a place.
TEST(Reactions, AtMostTwentyEmojisPerMessage) {
    World w;
    const auto message = w.world.say(kGeneral, "hallo", w.owner);
    // Twenty keycaps: each digit with and without the variation selector.
    for (char digit = '0'; digit <= '9'; ++digit) {
        for (std::string_view tail : {"%E2%83%A3", "%EF%B8%8F%E2%83%A3"}) {
            auto reply = w.world.call("PUT", reaction_path(kGeneral, message, std::string{digit} + std::string{tail}),
                                      {}, w.owner);
            ASSERT_EQ(reply.status, 204u) << reply.body;
        }
    }
    const auto smile = reaction_path(kGeneral, message, "%F0%9F%98%80");
    auto refused = w.world.call("PUT", smile, {}, w.member);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(message_text(refused), "höchstens 20 verschiedene Reaktionen je Nachricht");
    // A new user on an existing emoji is never limited.
    EXPECT_EQ(w.world.call("PUT", reaction_path(kGeneral, message, "0%E2%83%A3"), {}, w.member).status, 204u);
    // The owner was this keycap's only user, so its entry disappears and the count drops to 19.
    EXPECT_EQ(w.world.call("DELETE", reaction_path(kGeneral, message, "1%E2%83%A3"), {}, w.owner).status, 204u);
    EXPECT_EQ(w.world.call("PUT", smile, {}, w.member).status, 204u);
}

// custom:<id> names a custom emoji. It must exist when the reaction is added, but removal still
// works after the emoji was deleted, leaving no reactions.
TEST(Reactions, CustomEmojiMustExistToBeAddedButCanAlwaysBeRemoved) {
    World w;
    const auto message = w.world.say(kGeneral, "hallo", w.owner);
    // The emoji id is drawn from the shared counter like any other id.
    const core::EmojiId emoji = w.world.state().draw_id();
    w.world.commit({core::EmojiCreated{w.owner.user, core::Emoji{emoji, "katze", 1, false, w.owner.user}}});
    const auto path = reaction_path(kGeneral, message, "custom:" + std::to_string(emoji));
    EXPECT_EQ(w.world.call("PUT", path, {}, w.member).status, 204u);
    w.world.commit({core::EmojiDeleted{w.owner.user, emoji}});
    auto refused = w.world.call("PUT", path, {}, w.owner);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(message_text(refused), "kein gültiges Emoji");
    EXPECT_EQ(w.world.call("DELETE", path, {}, w.member).status, 204u);
    EXPECT_TRUE(w.world.history(kGeneral, "", w.member)[0].reactions.empty());
}

// Checks run in this order: path parsing, the emoji key, the container's visibility, then the
// message within that container. A message of another channel is answered like a missing one.
// READ_HISTORY is required for both adding and removing.
TEST(Reactions, RefusalsInTheOrderOfTheChecks) {
    World w;
    const auto message = w.world.say(kGeneral, "hallo", w.owner);
    const auto in_lobby = w.world.say(testing::kLobby, "drüben", w.owner);
    struct Case {
        std::string_view name;
        std::string path;
        unsigned status;
        std::string message;
    };
    const Case cases[] = {
        {"message id not a number", messages_path(kGeneral) + "/12a/reactions/%F0%9F%91%8D", 400, "ungültiger Pfad"},
        {"container id overflows", "/channels/18446744073709551616/messages/1/reactions/%F0%9F%91%8D", 400,
         "ungültiger Pfad"},
        {"emoji not UTF-8", reaction_path(kGeneral, message, "%FF"), 400, "ungültiger Pfad"},
        // The key is read before anything is looked up: a hidden channel does not change the answer.
        {"custom without digits", reaction_path(999999, message, "custom:"), 400, "kein gültiges Emoji"},
        {"custom with a sign", reaction_path(kGeneral, message, "custom:+1"), 400, "kein gültiges Emoji"},
        {"plain ASCII", reaction_path(kGeneral, message, "ok"), 400, "kein gültiges Emoji"},
        {"white space", reaction_path(kGeneral, message, "%F0%9F%91%8D%20"), 400, "kein gültiges Emoji"},
        {"hidden container", reaction_path(999999, message, "%F0%9F%91%8D"), 404, "Kanal nicht gefunden"},
        {"message of another channel", reaction_path(kGeneral, in_lobby, "%F0%9F%91%8D"), 404,
         "Nachricht " + std::to_string(in_lobby) + " existiert nicht"},
        {"no such message", reaction_path(testing::kLobby, 424242, "%F0%9F%91%8D"), 404,
         "Nachricht 424242 existiert nicht"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = w.world.call("PUT", c.path, {}, w.member);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(message_text(reply), c.message);
    }

    // Denying READ_HISTORY leaves the channel visible, so both methods reach the rights check and
    // get 403.
    w.world.commit({deny_in(kGeneral, Permissions::READ_HISTORY)});
    for (std::string_view method : {"PUT", "DELETE"}) {
        auto reply = w.world.call(method, reaction_path(kGeneral, message, "%F0%9F%91%8D"), {}, w.member);
        EXPECT_EQ(reply.status, 403u) << method;
        EXPECT_EQ(message_text(reply), "fehlendes Recht Permissions(READ_HISTORY)");
    }
}

}  // namespace
}  // namespace corvane::server
