/*
 * Tests the JSON forms of messages and commit entries, together with the per-field writers used to
 * build event objects. Some tests compare written text byte for byte. Others read foreign or oddly
 * ordered input and check that it writes back in the canonical form. The rest feed bad input to
 * expect_messages and compare only the error message. A Message reads from an object or from a
 * positional array, and its lists and its flag default when left out.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/src/forms/message_json.hpp"
#include "core/tests/forms_fixture.hpp"

namespace corvane::core {
namespace {

using forms_test::expect_messages;
using forms_test::expect_round_trip;
using forms_test::MessageCase;
using forms_test::read_message;

// Baseline message with only the required fields set. Its lists stay empty and mention_everyone
// stays false, so tests can copy it and add to the copy.
Message plain_message() {
    Message m;
    m.id = 42;
    m.channel = 7;
    m.author = 3;
    m.body = Plaintext{"hello"};
    m.timestamp_ms = 900;
    return m;
}

// Empty lists and a false mention_everyone are left out entirely, but timestamp_ms is still
// written after body.
TEST(FormsMessage, PlainMessageLeavesEmptyListsAndFalseFlagOut) {
    EXPECT_EQ(serialize_message(plain_message()),
              R"({"id":42,"channel":7,"author":3,"body":{"kind":"plaintext","data":"hello"},"timestamp_ms":900})");
    expect_round_trip(plain_message());
}

TEST(FormsMessage, FullMessageKeepsFieldOrder) {
    Message m = plain_message();
    m.attachments = {Attachment{9, "a.png", "image/png", 10}};
    m.mentions = {5};
    m.mention_everyone = true;
    // One custom key and one non-custom key. The second reaction has no users and is still
    // written, with an empty users list.
    m.reactions = {Reaction{EmojiKey::custom(7), {5, 3}}, Reaction{EmojiKey::unicode("\xF0\x9F\x91\x8D"), {}}};
    const std::string text = serialize_message(m);
    // The write order is id, channel, author, body, attachments, timestamp_ms, mentions,
    // mention_everyone, reactions. That puts attachments before the timestamp, whatever order the
    // fields were set in.
    EXPECT_EQ(text,
              R"({"id":42,"channel":7,"author":3,"body":{"kind":"plaintext","data":"hello"},)"
              R"("attachments":[{"id":9,"name":"a.png","content_type":"image/png","size":10}],"timestamp_ms":900,)"
              R"("mentions":[5],"mention_everyone":true,"reactions":[{"emoji":"custom:7","users":[5,3]},)"
              "{\"emoji\":\"\xF0\x9F\x91\x8D\",\"users\":[]}]}");
    // The read is compared as a whole Message, not as text, so this also checks that "custom:7"
    // reads back as EmojiKey::custom(7).
    auto read = deserialize_message(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read.value(), m);
}

TEST(FormsMessage, CiphertextBodyIsBase64) {
    Message m = plain_message();
    m.body = MlsCiphertext{{0x00, 0xff, 0x10, 0x41}};
    // Ciphertext bytes are written as padded standard Base64 under data, with kind mls_ciphertext.
    EXPECT_EQ(serialize_message(m),
              R"({"id":42,"channel":7,"author":3,"body":{"kind":"mls_ciphertext","data":"AP8QQQ=="},"timestamp_ms":900})");
    expect_round_trip(m);
}

TEST(FormsMessage, ReadsOtherWritersFormsBackToOurs) {
    struct Case {
        std::string_view json;
        std::string_view written;
    };
    // Each case is read and then rewritten. The written column is the canonical form the reader
    // normalises to.
    const Case cases[] = {
        // data before kind, explicit empties and false, unknown keys, padded custom id
        {R"({"id":1,"channel":2,"author":3,"body":{"data":"x","kind":"plaintext"},"attachments":[],"timestamp_ms":4,)"
         R"("mentions":[],"mention_everyone":false,"reactions":[{"emoji":"custom:007","users":[1]}],"edited":true})",
         R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"x"},"timestamp_ms":4,)"
         R"("reactions":[{"emoji":"custom:7","users":[1]}]})"},
        // array forms; the body's tag given as an object naming the variant
        {R"([1,2,3,["plaintext","x"],[],4])",
         R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"x"},"timestamp_ms":4})"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":{"mls_ciphertext":null},"data":""},"timestamp_ms":4})",
         R"({"id":1,"channel":2,"author":3,"body":{"kind":"mls_ciphertext","data":""},"timestamp_ms":4})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = deserialize_message(c.json);
        ASSERT_TRUE(read) << read.error().text();
        // Comparing the rewritten text, rather than values, checks key order and omission as well
        // as the read itself.
        EXPECT_EQ(serialize_message(read.value()), c.written);
    }
}

TEST(FormsMessage, ReaderErrors) {
    // Message has nine positions. The four-element array is reported as length 5 because
    // attachments may default, which leaves timestamp_ms at index 5 as the first position that
    // cannot default. Base64 data must carry its padding, and a final symbol with stray bits is
    // refused. Both of those messages use the Base64 decoder's own wording, not the type-mismatch
    // wording.
    const MessageCase cases[] = {
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"x"}})", "missing field `timestamp_ms`"},
        // attachments may be cut off, so the missing timestamp is named by its own position
        {R"([1,2,3,["plaintext","x"]])", "invalid length 5, expected struct Message with 9 elements"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"html","data":"x"},"timestamp_ms":4})",
         "unknown variant `html`, expected `plaintext` or `mls_ciphertext`"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":5},"timestamp_ms":4})",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":1,"channel":2,"author":3,"body":{"data":"x"},"timestamp_ms":4})", "missing field `kind`"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext"},"timestamp_ms":4})", "missing field `data`"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"mls_ciphertext","data":"QQ"},"timestamp_ms":4})",
         "Invalid padding"},
        {R"({"id":1,"channel":2,"author":3,"body":{"data":"QR==","kind":"mls_ciphertext"},"timestamp_ms":4})",
         "Invalid last symbol 82, offset 1."},
        {R"({"id":1,"channel":2,"author":3,"body":"x","timestamp_ms":4})",
         "invalid type: string \"x\", expected adjacently tagged enum MessageBody"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"x"},"timestamp_ms":4,)"
         R"("reactions":[{"emoji":"a","users":[]}]})",
         "kein gültiges Emoji"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"x"},"timestamp_ms":4,)"
         R"("reactions":[{"emoji":"custom:x","users":[]}]})",
         "kein gültiges Emoji"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"x"},"timestamp_ms":4,)"
         R"("reactions":[{"emoji":7,"users":[]}]})",
         "invalid type: integer `7`, expected a string"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"x"},"timestamp_ms":4,)"
         R"("reactions":[{"emoji":"custom:1"}]})",
         "missing field `users`"},
        {R"({"id":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"x"},"timestamp_ms":4,)"
         R"("attachments":[{"id":1,"name":"a","size":1}]})",
         "missing field `content_type`"},
    };
    expect_messages<Message>(cases);
}

// welcome is written only when set, and added only when non-empty. An explicit null welcome reads
// the same as an absent one.
TEST(FormsCommitEntry, WelcomeAndAddedOnlyWhenPresent) {
    CommitEntry bare{3, 1, 2, {0x41}, std::nullopt, {}};
    EXPECT_EQ(serialize_commit_entry(bare), R"({"epoch":3,"sender":1,"device":2,"commit":"QQ=="})");
    auto with_null = deserialize_commit_entry(R"({"epoch":3,"sender":1,"device":2,"commit":"QQ==","welcome":null})");
    ASSERT_TRUE(with_null) << with_null.error().text();
    EXPECT_EQ(with_null.value(), bare);

    // An empty commit is still written, as an empty string, because commit is a required field.
    CommitEntry adding{4, 1, 2, {}, Bytes{0x01, 0x02}, {8, 9}};
    EXPECT_EQ(serialize_commit_entry(adding),
              R"({"epoch":4,"sender":1,"device":2,"commit":"","welcome":"AQI=","added":[8,9]})");
    expect_round_trip(adding);

    // CommitEntry has six positions: epoch, sender, device, commit, welcome, added. A
    // three-element array is too short, and a seventh element is reported as trailing characters,
    // not as a length error.
    const MessageCase errors[] = {
        {R"({"epoch":3,"sender":1,"device":2})", "missing field `commit`"},
        {R"({"epoch":3,"sender":1,"device":2,"commit":"QQ=A"})", "Invalid symbol 61, offset 2."},
        {R"({"epoch":3,"sender":1,"device":2,"commit":"Q"})", "Invalid input length: 1"},
        {R"({"epoch":3,"sender":1,"device":2,"commit":"","welcome":5})", "invalid type: integer `5`, expected a string"},
        {R"([3,1,2])", "invalid length 3, expected struct CommitEntry with 6 elements"},
        {R"([3,1,2,"",null,[],0])", "trailing characters"},
    };
    expect_messages<CommitEntry>(errors);
}

// Each piece writer emits one key and its value into an object the caller has opened, so an event
// can be assembled from the pieces in any order.
TEST(FormsMessage, EventPieces) {
    std::string out;
    json::Writer w{out};
    w.begin_object();
    json::write_type_tag(w, "conversation_committed");
    write_message_body(w, Plaintext{"hi"});
    write_attachments(w, {Attachment{1, "a", "t", 2}});
    write_reaction_emoji(w, EmojiKey::custom(12));
    write_device(w, 5);
    write_commit(w, {0xff});
    // Unlike serialize_commit_entry, write_welcome writes its key even for empty bytes, giving an
    // empty string. serialize_reactions likewise writes an empty list.
    write_welcome(w, {});
    write_added(w, {6});
    serialize_reactions(w, {});
    w.end_object();
    EXPECT_EQ(out, R"({"type":"conversation_committed","body":{"kind":"plaintext","data":"hi"},)"
                   R"("attachments":[{"id":1,"name":"a","content_type":"t","size":2}],"emoji":"custom:12","device":5,)"
                   R"("commit":"/w==","welcome":"","added":[6],"reactions":[]})");
}

}  // namespace
}  // namespace corvane::core
