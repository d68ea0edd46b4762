/*
 * Checks the wire format of SFU datagrams: SfuPacket::parse turns raw bytes into one typed variant
 * or a PacketError, and encode writes a variant back to bytes. The error table fixes the order in
 * which checks run. The decode and encode tables fix each field's width and its big-endian order.
 * The round trip ties the two directions together. Test bytes come from hex, for exact layouts,
 * and from filled, for sized buffers whose first byte is the header.
 */
#include "sfu/src/packet.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::sfu {
namespace {

// "43 00000007 ..." -> bytes; spaces are only for reading.
std::vector<std::uint8_t> hex(std::string_view text) {
    // Each pair of digits becomes one byte; with an odd count the last lone digit is dropped,
    // because the loop needs two digits left.
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Gives size bytes of 0xAB with the header in front; size 0 gives an empty buffer with no header
// written.
std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t header) {
    std::vector<std::uint8_t> out(size, 0xAB);
    if (!out.empty()) out[0] = header;
    return out;
}

struct ErrorCase {
    std::string name;
    std::vector<std::uint8_t> datagram;
    PacketError error;
};

TEST(PacketParse, RefusesMalformedDatagramsWithTheFirstFailure) {
    using K = PacketErrorKind;
    // The header byte holds the version in its top two bits and the type in its low six, so 0x49
    // is version 1, type 9; only version 1 passes. One byte is enough to reach the version and
    // type checks. Each truncated row is one byte short of its type's fixed part: Hello 17,
    // HelloAck 5, Audio 12, Ping and Pong 13, Video 19, KeyframeRequest 6.
    const std::vector<ErrorCase> cases = {
        // The length is checked before anything else, even before the header.
        {"1201 bytes audio", filled(1201, 0x43), {K::too_large}},
        {"1201 bytes bad header", filled(1201, 0x00), {K::too_large}},
        {"empty", {}, {K::empty}},
        {"version 0 low", {0x00}, {K::version, 0}},
        {"version 0 high", filled(20, 0x3F), {K::version, 0}},
        {"version 2", filled(20, 0x80), {K::version, 2}},
        {"version 2 high", {0xBF}, {K::version, 2}},
        {"version 3 with audio type", filled(20, 0xC3), {K::version, 3}},
        {"version 3 high", {0xFF}, {K::version, 3}},
        {"type 0", filled(20, 0x40), {K::unknown_type, 0}},
        {"type 9", filled(20, 0x49), {K::unknown_type, 9}},
        {"type 63", {0x7F}, {K::unknown_type, 63}},
        {"hello 16", filled(16, 0x41), {K::truncated}},
        {"hello ack 4", filled(4, 0x42), {K::truncated}},
        {"audio 11", filled(11, 0x43), {K::truncated}},
        {"ping 12", filled(12, 0x44), {K::truncated}},
        {"pong 12", filled(12, 0x45), {K::truncated}},
        {"video 18", filled(18, 0x47), {K::truncated}},
        {"keyframe request 5", filled(5, 0x48), {K::truncated}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = SfuPacket::parse(c.datagram);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// The version and unknown-type texts carry the offending number in parentheses; the other kinds
// print as bare names.
TEST(PacketParse, ErrorTextsNameTheVariantAndItsByte) {
    using K = PacketErrorKind;
    EXPECT_EQ(to_string(PacketError{K::empty}), "Empty");
    EXPECT_EQ(to_string(PacketError{K::version, 2}), "Version(2)");
    EXPECT_EQ(to_string(PacketError{K::unknown_type, 63}), "UnknownType(63)");
    EXPECT_EQ(to_string(PacketError{K::truncated}), "Truncated");
    EXPECT_EQ(to_string(PacketError{K::too_large}), "TooLarge");
}

struct ParseCase {
    std::string name;
    std::vector<std::uint8_t> datagram;
    SfuPacket expected;
};

// Multi-byte fields are read most significant byte first, so 42 deadbeef gives HelloAck
// 0xdeadbeef. Fixed-size types ignore trailing bytes, while Audio and Video take everything after
// their fixed part as payload, possibly nothing.
TEST(PacketParse, DecodesEveryTypeBigEndian) {
    static const auto audio_payload = hex("aabbcc");
    static const auto video_payload = hex("0102");
    Hello hello;
    // Ticket bytes run from 1 to 16, matching ticket_hex below.
    for (std::size_t i = 0; i < hello.ticket.size(); ++i) hello.ticket[i] = static_cast<std::uint8_t>(i + 1);
    const std::string ticket_hex = "0102030405060708090a0b0c0d0e0f10";

    const std::vector<ParseCase> cases = {
        {"hello", hex("41" + ticket_hex), {hello}},
        {"hello with extra bytes ignored", hex("41" + ticket_hex + "ffffff"), {hello}},
        {"hello ack", hex("42 deadbeef"), {HelloAck{0xdeadbeef}}},
        {"audio without payload", hex("43 01020304 0506 0708090a 0b"), {Audio{0x01020304, 0x0506, 0x0708090a, 0x0b, {}}}},
        {"audio with payload", hex("43 00000007 0001 00000002 03 aabbcc"), {Audio{7, 1, 2, 3, audio_payload}}},
        {"ping", hex("44 00000001 0102030405060708"), {Ping{1, 0x0102030405060708}}},
        {"pong from a client", hex("45 ffffffff 0000000000000002"), {Pong{0xffffffff, 2}}},
        {"bye", hex("46"), {Bye{}}},
        {"bye with extra bytes", hex("46 0000"), {Bye{}}},
        {"video without payload", hex("47 00000009 02 0a0b0c0d 01020304 05 0607 0809"),
         {Video{9, 2, 0x0a0b0c0d, 0x01020304, 5, 0x0607, 0x0809, {}}}},
        {"video with payload", hex("47 00000009 01 00000000 00000000 00 0000 0000 0102"),
         {Video{9, 1, 0, 0, 0, 0, 0, video_payload}}},
        {"keyframe request", hex("48 00000005 02"), {KeyframeRequest{5, 2}}},
        {"keyframe request with extra bytes", hex("48 00000005 02 99"), {KeyframeRequest{5, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = SfuPacket::parse(c.datagram);
        ASSERT_TRUE(parsed) << to_string(parsed.error());
        EXPECT_EQ(parsed.value(), c.expected);
    }
}

// The fixed parts show that the largest accepted size is 1200 bytes: 1200 - 12 leaves 1188 payload
// bytes for Audio, and 1200 - 19 leaves 1181 for Video.
TEST(PacketParse, LargestDatagramCarriesTheWholeRestAsPayload) {
    auto audio = filled(kMaxDatagramBytes, 0x43);
    auto parsed = SfuPacket::parse(audio);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<Audio>(parsed->value).payload.size(), 1188u);

    auto video = filled(kMaxDatagramBytes, 0x47);
    parsed = SfuPacket::parse(video);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<Video>(parsed->value).payload.size(), 1181u);
}

// Encoding writes the fixed part plus the payload and nothing else, so a Video with an empty
// payload is 19 bytes. Parsing that output must give back the same packet.
TEST(PacketEncode, WritesExactBytesAndParsesBack) {
    const auto payload = hex("00ff10");
    Ticket ticket{};
    ticket.fill(0x5A);
    const std::vector<std::pair<SfuPacket, std::vector<std::uint8_t>>> cases = {
        {{Hello{ticket}}, hex("41 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a")},
        {{HelloAck{0x01020304}}, hex("42 01020304")},
        {{Audio{1, 2, 3, 4, payload}}, hex("43 00000001 0002 00000003 04 00ff10")},
        {{Ping{7, 8}}, hex("44 00000007 0000000000000008")},
        {{Pong{1, 2}}, hex("45 00000001 0000000000000002")},
        {{Bye{}}, hex("46")},
        {{Video{1, 2, 3, 4, 5, 6, 7, payload}}, hex("47 00000001 02 00000003 00000004 05 0006 0007 00ff10")},
        {{Video{1, 2, 3, 4, 5, 6, 7, {}}}, hex("47 00000001 02 00000003 00000004 05 0006 0007")},
        {{KeyframeRequest{0xfffffffe, 255}}, hex("48 fffffffe ff")},
    };
    for (const auto& [packet, bytes] : cases) {
        // Labels each case by its expected bytes.
        SCOPED_TRACE(testing::PrintToString(bytes));
        const auto encoded = packet.encode();
        EXPECT_EQ(encoded, bytes);
        auto parsed = SfuPacket::parse(encoded);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed.value(), packet);
    }
}

}  // namespace
}  // namespace corvane::sfu
