/*
 * Checks the gateway's server-message writers by comparing their output with exact expected JSON
 * text. Voice messages are table-driven: each case pairs a VoiceMessage with the text expected
 * inside "d", and the test wraps it in the voice envelope itself. The other tests cover the
 * fixed-form messages, ready and resync carrying the snapshot writer's output unchanged, and
 * shared_dispatch returning one cached message per SequencedEvent.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/view.hpp"
#include "core/tests/forms_fixture.hpp"
#include "server/src/gateway/server_message.hpp"
#include "server/src/gateway/snapshot.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::gateway {
namespace {

// Holds only the "d" object, so the surrounding envelope is written in one place, the test, and a
// change to it fails every case at once.
struct VoiceCase {
    VoiceMessage message;
    std::string_view json;  // the "d" object
};

// Builds the table fresh on each call. The two Ready cases use a patterned ticket and a
// value-initialised one, so byte fields are seen written as base64 in both.
std::vector<VoiceCase> voice_cases() {
    sfu::Ticket ticket{};
    // Each byte equals its own index, so the encoded text depends on every position of the ticket.
    for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<std::uint8_t>(i);
    return {
        {VoiceMessage::Ready{12, "127.0.0.1:8641", ticket, 3, true},
         R"({"kind":"ready","channel":12,"sfu":"127.0.0.1:8641","ticket":"AAECAwQFBgcICQoLDA0ODw==","participant":3,)"
         R"("create_group":true})"},
        {VoiceMessage::Ready{12, "voice.example.org:8641", sfu::Ticket{}, 4, false},
         R"({"kind":"ready","channel":12,"sfu":"voice.example.org:8641","ticket":"AAAAAAAAAAAAAAAAAAAAAA==",)"
         R"("participant":4,"create_group":false})"},
        {VoiceMessage::Rejected{12, "Voice ist auf diesem Server nicht eingerichtet"},
         R"({"kind":"rejected","channel":12,"reason":"Voice ist auf diesem Server nicht eingerichtet"})"},
        {VoiceMessage::AddMember{12, 7, {1, 2, 3}}, R"({"kind":"add_member","channel":12,"user":7,"key_package":"AQID"})"},
        {VoiceMessage::RemoveMember{12, 7}, R"({"kind":"remove_member","channel":12,"user":7})"},
        {VoiceMessage::Commit{12, 1, {0xff}}, R"({"kind":"commit","channel":12,"sender":1,"commit":"/w=="})"},
        {VoiceMessage::Welcome{12, {9, 8}}, R"({"kind":"welcome","channel":12,"welcome":"CQg="})"},
        {VoiceMessage::CreateGroup{12}, R"({"kind":"create_group","channel":12})"},
        {VoiceMessage::Removed{12}, R"({"kind":"removed","channel":12})"},
        {VoiceMessage::Moved{12, 15}, R"({"kind":"moved","channel":12,"to":15})"},
        {VoiceMessage::KeyframeRequest{12, VideoSource::camera},
         R"({"kind":"keyframe_request","channel":12,"source":"camera"})"},
        {VoiceMessage::KeyframeRequest{12, VideoSource::screen},
         R"({"kind":"keyframe_request","channel":12,"source":"screen"})"},
    };
}

// Requires the op to be voice and the text to match exactly, so a reordered key, an extra field or
// a "kind" that is not first fails.
TEST(GatewayServerMessage, VoiceMessagesAreFlatWithKindFirst) {
    for (const auto& c : voice_cases()) {
        // Prints the expected JSON on failure, which names the failing case inside the loop.
        SCOPED_TRACE(c.json);
        const auto message = write_voice(c.message);
        EXPECT_EQ(message->op, ServerOp::voice);
        EXPECT_EQ(message->text, R"({"op":"voice","d":)" + std::string{c.json} + "}");
    }
}

TEST(GatewayServerMessage, FixedMessagesAreExact) {
    // The interval is written as a bare integer. The second call checks that a large value keeps
    // all its digits.
    EXPECT_EQ(write_hello(30000)->text, R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":30000}})");
    EXPECT_EQ(write_hello(4294967295u)->text,
              R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":4294967295}})");
    EXPECT_EQ(write_heartbeat_ack()->text, R"({"op":"heartbeat_ack"})");
    EXPECT_EQ(write_heartbeat_ack()->op, ServerOp::heartbeat_ack);
    // The reason holds quotes and a non-ASCII letter: the quotes must come out escaped and the
    // letter as its raw UTF-8 bytes.
    EXPECT_EQ(write_invalid_session("Sitzung \"ungültig\"")->text,
              R"({"op":"invalid_session","d":{"reason":"Sitzung \"ungültig\""}})");
    // The sequence number is written as a full unsigned integer, and the event is nested under
    // "event" next to it.
    EXPECT_EQ(write_dispatch(18446744073709551615u, core::MemberLeft{1})->text,
              R"({"op":"dispatch","d":{"seq":18446744073709551615,"event":{"type":"member_left","user":1}}})");
}

TEST(GatewayServerMessage, ReadyAndResyncCarryTheSnapshotWriterText) {
    // The expected text is taken from view_json itself, so this test depends on the snapshot's
    // layout only through the tail checked next.
    const auto view = core::view_for(core::forms_test::small_community(), 1);
    const std::string snapshot = view_json(view);
    // Guards the fixture: if the view changed, the test stops here instead of reporting confusing
    // envelope mismatches.
    ASSERT_TRUE(snapshot.ends_with(R"("conversations":[{"id":60,"members":[1,7],"epoch":2}]})")) << snapshot;
    EXPECT_EQ(write_ready(1, view)->text, R"({"op":"ready","d":{"user":1,"snapshot":)" + snapshot + "}}");
    EXPECT_EQ(write_resync(view)->text, R"({"op":"resync","d":{"snapshot":)" + snapshot + "}}");
    EXPECT_EQ(write_ready(1, view)->op, ServerOp::ready);
    EXPECT_EQ(write_resync(view)->op, ServerOp::resync);
}

TEST(GatewayServerMessage, SharedDispatchIsWrittenOncePerEvent) {
    // One shared event. Every shared_dispatch call for it is expected to yield the same message
    // object.
    auto event = std::make_shared<const SequencedEvent>(SequencedEvent{core::MemberLeft{1}, 9, nullptr});
    const auto first = shared_dispatch(event);
    EXPECT_EQ(first->text, write_dispatch(9, core::MemberLeft{1})->text);
    // Compares pointers, not text: the second receiver must get the cached message rather than a
    // rewrite.
    EXPECT_EQ(shared_dispatch(event), first) << "a second receiver gets the same text";

    // Another state's event with the same number is another text.
    auto other = std::make_shared<const SequencedEvent>(SequencedEvent{core::MemberLeft{2}, 9, nullptr});
    // Same sequence number 9 but a different event object gives a new message, so the cache
    // follows the event, not the number.
    const auto second = shared_dispatch(other);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->text, write_dispatch(9, core::MemberLeft{2})->text);
    // The second event's message is cached in the same way as the first.
    EXPECT_EQ(shared_dispatch(other), second);
}

}  // namespace
}  // namespace corvane::server::gateway
