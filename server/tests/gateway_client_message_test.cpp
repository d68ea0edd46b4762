/*
 * Checks that read_client_message accepts a client message in either envelope and refuses anything
 * looser. The two envelopes are an object with "op" and "d" keys, or a two-element array of op
 * name and payload. A table pairs each JSON text with the ClientMessage it must give, or with
 * nothing when it must be refused. One test runs that table; the other checks that op_index maps
 * op names to fixed indices only on an exact match. The table covers duplicate keys, nesting
 * depth, number ranges, strict types, canonical base64 and the shapes that optional fields may
 * take.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/gateway/client_message.hpp"

namespace corvane::server::gateway {
namespace {

using CM = ClientMessage;

// `text` is handed to the reader unchanged, and leading or trailing whitespace is part of what is
// tested. An empty `expected` means the read must fail.
struct ReadCase {
    std::string text;
    std::optional<ClientMessage> expected;  // none: refused
};

// Nesting of `levels` arrays around nothing, as an ignored key of a heartbeat (two levels of its own).
std::string heartbeat_with_nesting(int total_levels) {
    // Example: total_levels 127 gives inner 126, so the text has 126 '[' followed by 126 ']' as
    // the value of "x", under the envelope object. The cases show that 127 levels are accepted and
    // 128 are refused.
    const int inner = total_levels - 1;  // the envelope object is level 1
    return R"({"op":"heartbeat","d":{},"x":)" + std::string(static_cast<std::size_t>(inner), '[') +
           std::string(static_cast<std::size_t>(inner), ']') + "}";
}

// Cases are grouped by the rule they pin down. One group covers an op given as an object: exactly
// one key with a null value is accepted in the object envelope, while extra keys, a non-null value
// or the array envelope are refused.
std::vector<ReadCase> read_cases() {
    // 0x1ff is 511, the "intents" value written in the texts that expect this message.
    const CM identify = CM::Identify{1, "abc", 0x1ff};
    // Both flags are false, which is what {"channel":5} must read as, so absent voice flags
    // default to false.
    const CM join = CM::JoinVoice{5, false, false};
    // A heartbeat with no last_seq, which is also what "last_seq":null and an empty payload must
    // read as.
    const CM beat = CM::Heartbeat{};
    return {
        // Both envelopes, keys in either order, extra keys with any value, repeated too.
        {R"({"op":"identify","d":{"protocol_version":1,"token":"abc","intents":511}})", identify},
        {R"(["identify",{"intents":511,"token":"abc","protocol_version":1}])", identify},
        {R"({"d":{"token":"abc","protocol_version":1,"intents":511},"op":"identify"})", identify},
        {" \t\r\n{\"op\":\"heartbeat\",\"d\":{}} \n", beat},
        {R"({"op":"heartbeat","d":{},"extra":[1,2],"extra":{"op":"x"}})", beat},
        {R"({"d":{"channel":5},"op":"join_voice"})", join},
        {R"({"op":"join_voice","d":{"channel":5}})", join},
        {R"({"op":{"heartbeat":null},"d":{}})", beat},
        {R"({"op":{"heartbeat":null,"x":null},"d":{}})", std::nullopt},
        {R"({"op":{"heartbeat":1},"d":{}})", std::nullopt},
        {R"([{"heartbeat":null},{}])", std::nullopt},  // the array form takes a string only
        // Envelope faults.
        {R"({"op":"heartbeat","op":"heartbeat","d":{}})", std::nullopt},
        {R"({"op":"heartbeat","d":{},"d":{}})", std::nullopt},
        {R"({"d":{},"d":{},"op":"heartbeat"})", std::nullopt},
        {R"({"op":"heartbeat"})", std::nullopt},
        {R"({"d":{}})", std::nullopt},
        {R"({"op":"Identify","d":{"protocol_version":1,"token":"abc","intents":511}})", std::nullopt},
        {R"({"op":"dance","d":{}})", std::nullopt},
        {R"(["heartbeat"])", std::nullopt},
        {R"(["heartbeat",{},{}])", std::nullopt},
        {R"("heartbeat")", std::nullopt},
        {R"({"op":"heartbeat","d":{}} x)", std::nullopt},
        {R"({"op":"heartbeat","d":{}}{})", std::nullopt},
        {R"({"op":"heartbeat","d":[]})", std::nullopt},
        {R"({"op":"heartbeat","d":null})", std::nullopt},
        {heartbeat_with_nesting(127), beat},
        {heartbeat_with_nesting(128), std::nullopt},
        // leave_voice: no payload, or null.
        {R"({"op":"leave_voice"})", CM::LeaveVoice{}},
        {R"({"op":"leave_voice","d":null})", CM::LeaveVoice{}},
        {R"({"d":null,"op":"leave_voice"})", CM::LeaveVoice{}},
        {R"(["leave_voice",null])", CM::LeaveVoice{}},
        {R"({"op":"leave_voice","d":{}})", std::nullopt},
        {R"(["leave_voice"])", std::nullopt},
        {R"(["leave_voice",{}])", std::nullopt},
        // Identify: every key required, each at most once, numbers in range.
        {R"({"op":"identify","d":{"protocol_version":1,"token":"abc"}})", std::nullopt},
        {R"({"op":"identify","d":{"protocol_version":1,"token":"abc","intents":4294967295}})",
         CM::Identify{1, "abc", 4294967295u}},
        {R"({"op":"identify","d":{"protocol_version":1,"token":"abc","intents":4294967296}})", std::nullopt},
        {R"({"op":"identify","d":{"protocol_version":65536,"token":"abc","intents":0}})", std::nullopt},
        {R"({"op":"identify","d":{"protocol_version":2,"token":"abc","intents":0}})", CM::Identify{2, "abc", 0}},
        {R"({"op":"identify","d":{"protocol_version":1,"token":"a","token":"b","intents":0}})", std::nullopt},
        {R"({"op":"identify","d":{"protocol_version":1,"token":7,"intents":0}})", std::nullopt},
        {R"({"op":"identify","d":{"protocol_version":1,"token":"abc","intents":0,"x":1,"x":2}})",
         CM::Identify{1, "abc", 0}},
        // Heartbeat.
        {R"({"op":"heartbeat","d":{"last_seq":null}})", beat},
        {R"({"op":"heartbeat","d":{"last_seq":18446744073709551615}})", CM::Heartbeat{18446744073709551615u}},
        {R"({"op":"heartbeat","d":{"last_seq":18446744073709551616}})", std::nullopt},
        {R"({"op":"heartbeat","d":{"last_seq":-1}})", std::nullopt},
        {R"({"op":"heartbeat","d":{"last_seq":1,"last_seq":2}})", std::nullopt},
        // Numbers and bools are strict.
        {R"({"op":"join_voice","d":{"channel":5.0}})", std::nullopt},
        {R"({"op":"join_voice","d":{"channel":5e0}})", std::nullopt},
        {R"({"op":"join_voice","d":{"channel":"5"}})", std::nullopt},
        {R"({"op":"join_voice","d":{"channel":-1}})", std::nullopt},
        {R"({"op":"join_voice","d":{"channel":5,"self_muted":1}})", std::nullopt},
        {R"({"op":"join_voice","d":{"channel":5,"self_muted":"true"}})", std::nullopt},
        {R"({"op":"join_voice","d":{"channel":5,"self_muted":true,"self_deafened":true}})",
         CM::JoinVoice{5, true, true}},
        {R"({"op":"join_voice","d":{}})", std::nullopt},
        // Voice state flags all default to false.
        {R"({"op":"update_voice_state","d":{}})", CM::UpdateVoiceState{}},
        {R"({"op":"update_voice_state","d":{"self_video":true,"self_stream":true}})",
         CM::UpdateVoiceState{false, false, true, true}},
        // Watching: the source by name or as {"name":null}; every key required.
        {R"({"op":"watch_video","d":{"user":7,"source":"camera","watching":true}})",
         CM::WatchVideo{7, VideoSource::camera, true}},
        {R"({"op":"watch_video","d":{"user":7,"source":{"screen":null},"watching":false}})",
         CM::WatchVideo{7, VideoSource::screen, false}},
        {R"({"op":"watch_video","d":{"user":7,"source":"Camera","watching":true}})", std::nullopt},
        {R"({"op":"watch_video","d":{"user":7,"source":{"screen":null,"camera":null},"watching":true}})",
         std::nullopt},
        {R"({"op":"watch_video","d":{"user":7,"source":"camera"}})", std::nullopt},
        // Bytes: canonical standard base64 only.
        {R"({"op":"voice_key_package","d":{"channel":12,"key_package":"AQID"}})",
         CM::VoiceKeyPackage{12, {1, 2, 3}}},
        {R"({"op":"voice_key_package","d":{"channel":12,"key_package":"/w=="}})", CM::VoiceKeyPackage{12, {0xff}}},
        {R"({"op":"voice_key_package","d":{"channel":12,"key_package":"/x=="}})", std::nullopt},  // unused bits set
        {R"({"op":"voice_key_package","d":{"channel":12,"key_package":"/w"}})", std::nullopt},
        {R"({"op":"voice_key_package","d":{"channel":12,"key_package":"_w=="}})", std::nullopt},
        {R"({"op":"voice_key_package","d":{"channel":12}})", std::nullopt},
        // Commits: the welcome as an object, as [user, bytes], null or absent.
        {R"({"op":"voice_commit","d":{"channel":12,"commit":"AQID"}})", CM::VoiceCommit{12, {1, 2, 3}, std::nullopt}},
        {R"({"op":"voice_commit","d":{"channel":12,"commit":"AQID","welcome":null}})",
         CM::VoiceCommit{12, {1, 2, 3}, std::nullopt}},
        {R"({"op":"voice_commit","d":{"channel":12,"commit":"AQID","welcome":{"welcome":"CQg=","user":7,"x":0}}})",
         CM::VoiceCommit{12, {1, 2, 3}, CM::Welcome{7, {9, 8}}}},
        {R"(["voice_commit",{"welcome":[7,"CQg="],"commit":"AQID","channel":12}])",
         CM::VoiceCommit{12, {1, 2, 3}, CM::Welcome{7, {9, 8}}}},
        {R"({"op":"voice_commit","d":{"channel":12,"commit":"AQID","welcome":[7]}})", std::nullopt},
        {R"({"op":"voice_commit","d":{"channel":12,"commit":"AQID","welcome":[7,"CQg=",1]}})", std::nullopt},
        {R"({"op":"voice_commit","d":{"channel":12,"commit":"AQID","welcome":{"user":7}}})", std::nullopt},
        {R"({"op":"voice_commit","d":{"channel":12,"commit":"AQID","welcome":{"user":7,"user":7,"welcome":"CQg="}}})",
         std::nullopt},
        {R"({"op":"voice_commit","d":{"channel":12,"commit":"AQID","welcome":[{"user":7,"welcome":"CQg="}]}})",
         std::nullopt},
        // Malformed text and strings.
        {R"({"op":"heartbeat","d":{},})", std::nullopt},
        {"{\"op\":\"identify\",\"d\":{\"protocol_version\":1,\"token\":\"\xff\",\"intents\":0}}", std::nullopt},
        {"", std::nullopt},
    };
}

// ASSERT_TRUE returns from the whole test, so the first accepted-case failure hides every later
// case in the table.
TEST(GatewayClientMessage, ReadsBothEnvelopesStrictly) {
    for (const auto& c : read_cases()) {
        SCOPED_TRACE(c.text);
        auto read = read_client_message(c.text);
        if (c.expected) {
            // On failure, `read.error()` shows the reason the reader gave for refusing a text that
            // should have passed.
            ASSERT_TRUE(read) << read.error();
            // Compared with ==, so every field counts, including the decoded bytes and the
            // optional welcome.
            EXPECT_TRUE(read.value() == *c.expected);
        } else {
            // Refused cases check only that the read failed, not which error came back.
            EXPECT_FALSE(read);
        }
    }
}

TEST(GatewayClientMessage, OpNamesMatchExactly) {
    // Indices follow a fixed op order: identify 0, leave_voice 3, voice_commit 7.
    EXPECT_EQ(ClientMessage::op_index("identify"), 0u);
    EXPECT_EQ(ClientMessage::op_index("voice_commit"), 7u);
    EXPECT_EQ(ClientMessage::op_index("leave_voice"), 3u);
    // A trailing space and an empty name both miss, so there is no trimming and no prefix
    // matching.
    EXPECT_EQ(ClientMessage::op_index("heartbeat "), std::nullopt);
    EXPECT_EQ(ClientMessage::op_index(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::server::gateway
