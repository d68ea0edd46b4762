/*
 * Tests the JSON forms of accounts, sessions, bots with their statistics, devices and digest-keyed
 * tables. Each type is checked for its exact written text and a write-and-read round trip. The
 * reader's messages are checked for wrong input: too-short positional arrays, missing fields,
 * wrong types, numbers out of range and bad encodings. Map tables must come out in sorted key
 * order no matter how the unordered container holds them.
 */
#include <map>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "core/src/forms/account_json.hpp"
#include "core/tests/forms_fixture.hpp"

namespace corvane::core {
namespace {

using forms_test::expect_messages;
using forms_test::expect_round_trip;
using forms_test::MessageCase;
using forms_test::read_message;

TEST(FormsAccount, AccountsAndSessions) {
    EXPECT_EQ(json::to_json(Account{3, "$argon2id$v=19$x"}), R"({"user":3,"password_hash":"$argon2id$v=19$x"})");
    EXPECT_EQ(json::to_json(Session{9, 3, 100}), R"({"id":9,"user":3,"created_ms":100})");
    expect_round_trip(Account{3, "h"});
    expect_round_trip(Session{9, 3, 100});
    // Readers also accept a positional array, and two elements fall short of Session's three
    // fields.
    EXPECT_EQ(read_message<Session>(R"([9,3])"), "invalid length 2, expected struct Session with 3 elements");
    EXPECT_EQ(read_message<Account>(R"({"user":3})"), "missing field `password_hash`");
    EXPECT_EQ(read_message<Account>(R"(3)"), "invalid type: integer `3`, expected struct Account");
}

TEST(FormsAccount, AccountTableIsWrittenInByteOrderOfNames) {
    // Held without order, written sorted: "-" before "1" before "_" before letters, upper case first.
    std::unordered_map<std::string, Account> accounts;
    for (const char* name : {"bob", "alice", "a_b", "a1", "a-b", "Zed", "al"}) accounts[name] = Account{1, "h"};
    const std::string text = json::to_json(accounts);
    std::string keys;
    // Each occurrence of quote, colon, opening brace ends a top-level key whose value is an
    // account object, and rfind steps back to that key's opening quote. The account objects
    // contain no nested objects, so no inner key matches.
    for (std::size_t at = text.find("\":{"); at != std::string::npos; at = text.find("\":{", at + 1)) {
        const std::size_t start = text.rfind('"', at - 1);
        keys += text.substr(start + 1, at - start - 1) + " ";
    }
    // Byte values give this order: 'Z' 0x5A sorts before 'a' 0x61. After "a" come '-' 0x2D, '1'
    // 0x31, '_' 0x5F, then 'l'. "al" precedes "alice" because it is its prefix.
    EXPECT_EQ(keys, "Zed a-b a1 a_b al alice bob ");
}

TEST(FormsBot, UnregisteredBotWithZeroStatistics) {
    // The optional user and registered time are empty and all counters are zero. The written text
    // still lists every key, with null for the empty ones.
    const Bot bot{4, "robo", 1, 50, std::nullopt, std::nullopt, BotStats{}};
    EXPECT_EQ(json::to_json(bot),
              R"({"id":4,"username":"robo","created_by":1,"created_ms":50,"user":null,"registered_ms":null,)"
              R"("stats":{"connections_open":0,"connections_total":0,"last_connected_ms":null,)"
              R"("last_disconnected_ms":null,"messages_sent":0,"last_message_ms":null}})");
    // Keys for optional values may be left out and read back as empty.
    auto read = json::read_json<Bot>(
        R"({"id":4,"username":"robo","created_by":1,"created_ms":50,)"
        R"("stats":{"connections_open":0,"connections_total":0,"messages_sent":0}})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read.value(), bot);
    // 4294967295 is the largest u32, so this counter round-trips at its upper bound.
    expect_round_trip(Bot{4, "robo", 1, 50, 9, 60, BotStats{4294967295u, 7, 1, 2, 3, 4}});
}

TEST(FormsBot, ReaderErrors) {
    // Bot needs created_by, and its array form needs seven elements. A connections_open one past
    // the u32 maximum is rejected. The nested stats are checked for missing fields and for their
    // own six-element array length.
    const MessageCase cases[] = {
        {R"({"id":4,"username":"r","created_ms":1,"stats":{"connections_open":0,"connections_total":0,"messages_sent":0}})",
         "missing field `created_by`"},
        {R"([4,"r",1,50,null,null])", "invalid length 6, expected struct Bot with 7 elements"},
        {R"([4,"r",1,50,null,null,{"connections_open":4294967296,"connections_total":0,"messages_sent":0}])",
         "invalid value: integer `4294967296`, expected u32"},
        {R"([4,"r",1,50,null,null,{"connections_open":0,"connections_total":0}])", "missing field `messages_sent`"},
        {R"([4,"r",1,50,null,null,[0,0,null,null,0]])", "invalid length 5, expected struct BotStats with 6 elements"},
    };
    expect_messages<Bot>(cases);
}

TEST(FormsDevice, KeysAreBase64) {
    const Device device{3, {0x01, 0x02, 0x03}, 77, {}};
    // Bytes 01 02 03 split into the 6-bit groups 0, 16, 8 and 3, which base64 writes as "AQID".
    EXPECT_EQ(json::to_json(device), R"({"user":3,"signature_key":"AQID","created_ms":77,"key_packages":[]})");
    expect_round_trip(device);
    expect_round_trip(Device{3, {}, 77, {{0x41}, {0x42, 0x43}}});
    // A space, code 32, at offset 2 is not a base64 symbol. "QQ" without its "==" padding is
    // rejected, so key packages must be padded.
    const MessageCase errors[] = {
        {R"({"user":3,"signature_key":"AQID","created_ms":77})", "missing field `key_packages`"},
        {R"({"user":3,"signature_key":"AQ ID","created_ms":77,"key_packages":[]})", "Invalid symbol 32, offset 2."},
        {R"({"user":3,"signature_key":"AQID","created_ms":77,"key_packages":["QQ==","QQ"]})", "Invalid padding"},
        {R"([3,"AQID",77])", "invalid length 3, expected struct Device with 4 elements"},
    };
    expect_messages<Device>(errors);
}

Digest digest_starting(std::uint8_t first, std::uint8_t second) {
    // The digest is zero-filled, so ordering and hex output depend only on the first two bytes.
    Digest d{};
    d[0] = first;
    d[1] = second;
    return d;
}

TEST(FormsDigest, HexKeys) {
    const Digest d = digest_starting(0x0a, 0xff);
    const std::string hex = encode_hash_hex(d);
    EXPECT_EQ(hex.substr(0, 4), "0aff");
    // 32 bytes give 64 hex digits, written in lower case, and decoding also accepts upper case.
    EXPECT_EQ(hex.size(), 64u);
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(decode_hash_hex(upper), d);
    // The rejected inputs are 63 digits, 65 digits, a non-hex 'g' and the empty string.
    for (const std::string& bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), std::string{}}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(decode_hash_hex(bad), std::nullopt);
    }
}

TEST(FormsDigest, TablesAreWrittenInDigestOrderAndReadBack) {
    struct DigestHash {
        // This hashes only the first two bytes, which is enough to place the three keys used here.
        std::size_t operator()(const Digest& d) const { return d[0] * 31u + d[1]; }
    };
    std::unordered_map<Digest, Session, DigestHash> sessions;
    sessions[digest_starting(0xff, 0)] = Session{3, 1, 10};
    sessions[digest_starting(0x0a, 0xff)] = Session{2, 1, 10};
    sessions[digest_starting(0x0a, 0x01)] = Session{1, 1, 10};
    std::string text;
    json::Writer w{text};
    // Keys come out as lower-case hex in byte order, 0a01 before 0aff before ff00, whatever order
    // the map iterates in.
    write_digest_table(w, sessions);
    const std::string zeros(60, '0');
    EXPECT_EQ(text, R"({"0a01)" + zeros + R"(":{"id":1,"user":1,"created_ms":10},"0aff)" + zeros +
                        R"(":{"id":2,"user":1,"created_ms":10},"ff00)" + zeros + R"(":{"id":3,"user":1,"created_ms":10}})");

    json::Reader r{text};
    std::unordered_map<Digest, Session, DigestHash> back;
    ASSERT_TRUE(read_digest_table(r, back)) << r.error().text();
    EXPECT_EQ(back, sessions);

    // read_digest_table also fills a std::map with numeric values. The key "abc" is not a valid
    // digest, so reading fails with that key in the text.
    std::map<Digest, std::uint64_t> codes;
    json::Reader bad{R"({"abc":5})"};
    EXPECT_FALSE(read_digest_table(bad, codes));
    EXPECT_EQ(bad.error().message, "ungültiger Hash abc");
}

}  // namespace
}  // namespace corvane::core
