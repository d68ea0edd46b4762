/*
 * Checks the gateway's WebSocket framing from both ends. A Reader is fed client frames built by
 * client_frame, one byte, seven bytes or all bytes at a time, and must yield the same messages or
 * the same close code each way. The server's frame heads and close frames are compared byte for
 * byte. Two tests then connect over TCP to a GatewayWorld, do the upgrade handshake, and send
 * frames either in the same write as the request or after the answer. They read until the server
 * closes and split the bytes into "opcode:payload" strings with server_frames.
 */
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "server/src/gateway/frames.hpp"
#include "server/tests/gateway_world.hpp"

namespace corvane::server::gateway::frames {
namespace {

// A client frame, masked as every client frame must be unless `masked` is false.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true) {
    std::string frame;
    frame.push_back(static_cast<char>(first_byte));
    const auto n = payload.size();
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    // The length takes the shortest form: under 126 it sits in the second byte's low seven bits,
    // up to 65535 it is 126 plus two big-endian bytes, above that 127 plus eight. For 300 bytes
    // that gives 0xFE (mask bit with 126), 0x01, 0x2C.
    if (n < 126) {
        frame.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(mask_bit | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    // The fixed key is written after the length, and payload byte i is XORed with mask[i & 3], so
    // the key repeats every four bytes.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) frame.append(mask, 4);
    // Unmasked frames carry the payload as is and get no key, which lets a case check that the
    // reader refuses them.
    for (std::size_t i = 0; i < n; ++i) frame.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
    return frame;
}

// What the reader makes of the bytes: "text:…", "binary:…", "ping:…", "pong:…", "close:…",
// "fail:CODE", until it needs more.
std::vector<std::string> read_all(const std::string& bytes, std::size_t piece, std::size_t max = 65536) {
    // `max` is the reader's message limit; the default of 65536 is what the "too big" cases
    // overrun.
    Reader reader{max};
    std::vector<std::string> seen;
    // Slices of `piece` bytes can split a frame head, the mask key or a UTF-8 sequence across feed
    // calls; substr clamps the last slice when fewer bytes remain.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(std::string_view{bytes}.substr(at, piece));
        // After each slice, every complete message is taken before feeding more, so several frames
        // in one slice all come out in order.
        for (;;) {
            auto next = reader.next();
            if (std::holds_alternative<Reader::NeedMore>(next)) break;
            // The first failure ends the reading and nothing after it is looked at, which is why
            // every failing case expects a single "fail:" entry.
            if (auto* failure = std::get_if<Reader::Failure>(&next)) {
                seen.push_back("fail:" + std::to_string(failure->code));
                return seen;
            }
            auto& message = std::get<Reader::Message>(next);
            // Indexed by the opcode's numeric value as WebSocket defines it: 0 continuation, 1
            // text, 2 binary, 8 close, 9 ping, 10 pong; 3 to 7 have no name.
            static const char* kNames[] = {"cont", "text", "binary", "", "", "", "", "", "close", "ping", "pong"};
            seen.push_back(std::string{kNames[static_cast<int>(message.opcode)]} + ":" + message.payload);
        }
    }
    return seen;
}

// One input for the reader, with a name for failure output and the exact list read_all must
// return.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
};

TEST(Frames, ClientFramesAreJoinedUnmaskedOrRefusedWithTheirCloseCode) {
    // 70000 bytes is over the 65536 limit and also needs the eight-byte length form; the
    // fragmented case splits the same size into 40000 and 30000 bytes, each under the limit alone,
    // so the limit must apply to the joined message.
    const std::string big(70000, 'x');
    const std::vector<Case> cases = {
        {"text", client_frame(0x81, "hallo"), {"text:hallo"}},
        {"binary", client_frame(0x82, "\x01\x02"), {"binary:\x01\x02"}},
        {"16-bit length", client_frame(0x81, std::string(300, 'a')), {"text:" + std::string(300, 'a')}},
        {"fragments with a ping between",
         client_frame(0x01, "hal") + client_frame(0x89, "p") + client_frame(0x80, "lo"),
         {"ping:p", "text:hallo"}},
        {"two messages in one read", client_frame(0x81, "a") + client_frame(0x8A, "") + client_frame(0x81, "b"),
         {"text:a", "pong:", "text:b"}},
        {"close with code", client_frame(0x88, "\x03\xe8"), {"close:\x03\xe8"}},
        {"unmasked", client_frame(0x81, "a", false), {"fail:1002"}},
        {"reserved bit", client_frame(0xC1, "a"), {"fail:1002"}},
        {"unknown opcode", client_frame(0x83, "a"), {"fail:1002"}},
        {"continuation without start", client_frame(0x80, "a"), {"fail:1002"}},
        {"new message inside another", client_frame(0x01, "a") + client_frame(0x81, "b"), {"fail:1002"}},
        {"fragmented control frame", client_frame(0x09, "a"), {"fail:1002"}},
        {"long control frame", client_frame(0x89, std::string(126, 'a')), {"fail:1002"}},
        {"close of one byte", client_frame(0x88, "\x03"), {"fail:1002"}},
        {"close with a code only kept locally", client_frame(0x88, "\x03\xed"), {"fail:1002"}},
        {"close with an unassigned code", client_frame(0x88, std::string("\x00\x00", 2)), {"fail:1002"}},
        {"close with an application code and reason", client_frame(0x88, "\x0f\xa0" "bye"), {"close:\x0f\xa0" "bye"}},
        {"close whose reason is no UTF-8", client_frame(0x88, "\x03\xe8\xff"), {"fail:1007"}},
        {"text that is no UTF-8", client_frame(0x81, "\xff"), {"fail:1007"}},
        {"text cut inside a sequence across fragments", client_frame(0x01, "\xc3") + client_frame(0x80, "\xa4"),
         {"text:\xc3\xa4"}},
        {"too big at once", client_frame(0x81, big), {"fail:1009"}},
        {"too big across fragments", client_frame(0x01, std::string(40000, 'a')) + client_frame(0x80, std::string(30000, 'a')),
         {"fail:1009"}},
    };
    for (const auto& c : cases) {
        // Each case must give the same result fed byte by byte, seven bytes at a time and all at
        // once, so no outcome may depend on where the reads split.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
            EXPECT_EQ(read_all(c.bytes, piece), c.expected) << c.name << ", fed " << piece << " bytes at a time";
        }
    }
}

TEST(Frames, ServerHeadsUseTheShortestLength) {
    struct Row {
        std::size_t size;
        std::string head;
    };
    // For 126 the head is 0x7e followed by the length in two bytes (0x00 0x7e); for 65536 it is
    // 0x7f followed by eight bytes reading 0x0000000000010000. Server heads carry no mask bit.
    const std::vector<Row> rows = {
        {0, std::string{"\x81\x00", 2}},
        {125, "\x81\x7d"},
        {126, std::string{"\x81\x7e\x00\x7e", 4}},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string{"\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10}},
    };
    for (const auto& row : rows) EXPECT_EQ(head(Opcode::text, row.size).view(), row.head) << row.size;
    // 4005 is 0x0fa5, so the close frame is opcode byte 0x88, length 2, then the code big-endian.
    EXPECT_EQ(close_frame(4005), std::string("\x88\x02\x0f\xa5"));
}


// The server's frames as "opcode:payload", read from raw bytes until the connection ends.
std::vector<std::string> server_frames(std::string_view bytes) {
    // Reads server frames, which carry no mask key, so the payload follows right after the length
    // bytes.
    std::vector<std::string> seen;
    std::size_t at = 0;
    // A head needs at least two bytes; fewer left means the connection ended and reading stops.
    while (at + 2 <= bytes.size()) {
        // The opcode is the low four bits, written in decimal, so text frames print as "1" and
        // close frames as "8".
        const auto opcode = static_cast<unsigned char>(bytes[at]) & 0x0f;
        std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
        at += 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra > 0) {
            length = 0;
            // Extended lengths are big-endian: two bytes after 126, eight after 127.
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
            at += extra;
        }
        // substr clamps to what is left, so a payload cut short by the connection's end still
        // yields an entry.
        seen.push_back(std::to_string(opcode) + ":" + std::string{bytes.substr(at, length)});
        at += length;
    }
    return seen;
}

// Opens the gateway with `with_request` sent in the same write as the upgrade request and
// `after_answer` once the handshake's answer is read; the server's frames until it closes.
std::vector<std::string> frames_of_exchange(std::uint16_t port, const std::string& with_request,
                                            const std::string& after_answer) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket{context};
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval timeout{5, 0};  // a server that never answers must not hang the test
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The upgrade request and `with_request` go out in one write, so the gateway can receive frame
    // bytes in the same read as the request.
    boost::asio::write(socket, boost::asio::buffer("GET /gateway HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                   "Sec-WebSocket-Version: 13\r\n\r\n" +
                                                   with_request));
    boost::asio::streambuf received;
    // read_until may read past the blank line; consume drops only the answer's head, so frame
    // bytes that came with it stay in `received` and are parsed below.
    const auto head = boost::asio::read_until(socket, received, "\r\n\r\n");
    received.consume(head);
    // `after_answer` is sent only once the handshake's answer has been read.
    if (!after_answer.empty()) boost::asio::write(socket, boost::asio::buffer(after_answer));
    boost::system::error_code ec;
    // The error code takes the end of file (or the receive timeout) that ends this read, so the
    // bytes received so far are returned instead of an exception.
    boost::asio::read(socket, received, ec);  // to the end of the connection
    const std::string bytes{boost::asio::buffers_begin(received.data()), boost::asio::buffers_end(received.data())};
    return server_frames(bytes);
}

// Frames that arrive together with a Close are answered first: nothing may follow a Close.
TEST(FramesOnTheWire, AClientCloseIsAnsweredAfterWhatCameBeforeIt) {
    testing::GatewayWorld world;
    const auto member = world.add_member("anna");
    // Identify, heartbeat and Close go out in one write, so the gateway sees all three together.
    const auto frames = frames_of_exchange(world.port(), "",
                                           client_frame(0x81, testing::identify_text(member.token)) +
                                               client_frame(0x81, R"({"op":"heartbeat","d":{}})") +
                                               client_frame(0x88, "\x03\xe8"));
    // Four frames: hello, ready for the identify, the heartbeat's ack, then the Close; the Close
    // echo must come last, after the answers to the frames sent before it.
    ASSERT_EQ(frames.size(), 4u) << ::testing::PrintToString(frames);
    EXPECT_TRUE(frames[0].starts_with(R"(1:{"op":"hello")")) << frames[0];
    EXPECT_TRUE(frames[1].starts_with(R"(1:{"op":"ready")")) << frames[1];
    EXPECT_EQ(frames[2], R"(1:{"op":"heartbeat_ack"})");
    // The echoed close carries the client's code, 0x03e8 (1000).
    EXPECT_EQ(frames[3], "8:\x03\xe8");
}

// A client may put its first frames right behind the upgrade request, in one write: what the
// HTTP side read past the request is where the gateway starts reading.
TEST(FramesOnTheWire, FramesSentWithTheUpgradeRequestAreRead) {
    testing::GatewayWorld world;
    const auto member = world.add_member("anna");
    // Here the same three frames ride in the upgrade request's write and nothing is sent later, so
    // they can only be answered if the gateway starts from the bytes the HTTP side had already
    // read.
    const auto frames = frames_of_exchange(world.port(),
                                           client_frame(0x81, testing::identify_text(member.token)) +
                                               client_frame(0x81, R"({"op":"heartbeat","d":{}})") +
                                               client_frame(0x88, "\x03\xe8"),
                                           "");
    ASSERT_EQ(frames.size(), 4u) << ::testing::PrintToString(frames);
    EXPECT_TRUE(frames[0].starts_with(R"(1:{"op":"hello")")) << frames[0];
    EXPECT_TRUE(frames[1].starts_with(R"(1:{"op":"ready")")) << frames[1];
    EXPECT_EQ(frames[2], R"(1:{"op":"heartbeat_ack"})");
    EXPECT_EQ(frames[3], "8:\x03\xe8");
}

}  // namespace
}  // namespace corvane::server::gateway::frames
