/*
 * Tests the JSON writer: string escaping, compact object and array layout, key order in maps, and
 * how records and enums are written through their `form` specializations. The test enum and record
 * are given forms here so that `to_json` and `read_json` can handle them. Several tests read the
 * written text back with `read_json` and write it again, expecting identical text, so the writer
 * must only produce what the reader accepts. The escape table feeds both the direct writing test
 * and the round-trip test.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/json.hpp"

namespace corvane::json {
namespace {

// The enumerator order matters: the test of enum-keyed maps expects keys in the order the
// `unit_enum` form lists them.
enum class Sound { voice_join, voice_leave, mention };

// Test record whose fields each exercise a different field rule in the `form<Note>` below.
struct Note {
    std::uint64_t id = 0;
    std::optional<std::string> title;
    std::optional<std::string> reason;
    std::vector<std::uint64_t> mentions;
    bool pinned = false;
    std::vector<std::uint8_t> blob;
    std::vector<std::vector<std::uint8_t>> packages;
};

}  // namespace

template <>
inline constexpr auto form<Sound> = unit_enum<Sound>("voice_join", "voice_leave", "mention");

// Only `reason`, `mentions` and `pinned` may be left out of the output. `title` is written as null
// when absent. The two `or_default` fields read back from text that leaves them out.
template <>
inline constexpr auto form<Note> = record<Note>(
    "Note",
    field("id", &Note::id),
    field("title", &Note::title),
    field("reason", &Note::reason).omit_if_absent(),
    field("mentions", &Note::mentions).omit_if_empty().or_default(),
    field("pinned", &Note::pinned).omit_if_false().or_default(),
    field("blob", &Note::blob, base64),
    field("packages", &Note::packages, list_of(base64)));

namespace {

// One escape case: raw input text and the exact quoted JSON expected for it.
struct EscapeCase {
    std::string_view text;
    std::string_view json;
};

// Shared by the escaping test and the round-trip test, so each expected string here must also be
// readable by `read_json`.
constexpr EscapeCase kEscapeCases[] = {
    {"plain", R"("plain")"},
    {"", R"("")"},
    {"a\"b\\c", R"("a\"b\\c")"},
    {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
    {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
    {"\x7f", "\"\x7f\""},                      // DEL stays a byte
    {"caf\xc3\xa9/x", "\"caf\xc3\xa9/x\""},    // é and the solidus unescaped
    {"long run of ascii before the quote\" and after", R"("long run of ascii before the quote\" and after")"},
    {"\xf0\x9f\x98\x80 emoji then control\x02", "\"\xf0\x9f\x98\x80 emoji then control\\u0002\""},
    // Bytes that form no character would make text our reader refuses: each becomes U+FFFD.
    {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
    {"\xc3", "\"\xef\xbf\xbd\""},
    {"\xed\xa0\x80!", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!\""},
};

TEST(JsonWriter, EscapesStrings) {
    for (const auto& c : kEscapeCases) {
        SCOPED_TRACE(c.json);
        std::string out;
        Writer w{out};
        w.string(c.text);
        EXPECT_EQ(out, c.json);
    }
}

// Reads each expected output as a string and writes it again. A case passes only if the writer's
// output is a fixed point of reading then writing.
TEST(JsonWriter, WrittenStringsReadBackUnchanged) {
    for (const auto& c : kEscapeCases) {
        SCOPED_TRACE(c.json);
        auto back = read_json<std::string>(c.json);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(to_json(*back), c.json);
    }
}

// Plain runs are skipped a word at a time: a special byte must be seen wherever it falls.
TEST(JsonWriter, EscapesAndReadsSpecialBytesAtEveryOffset) {
    // Each pair is a raw byte sequence and its written form. The valid two-byte character passes
    // through unchanged, while the stray byte becomes U+FFFD.
    const std::pair<std::string_view, std::string_view> specials[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"}};
    for (const auto& [raw, escaped] : specials) {
        for (std::size_t at = 0; at < 20; ++at) {
            // The text is `at` copies of 'a', then the special bytes, then 19 - at copies of 'b'.
            // As `at` runs from 0 to 19, the special bytes start at each position from 0 to 19.
            const std::string text = std::string(at, 'a') + std::string(raw) + std::string(19 - at, 'b');
            const std::string expected = "\"" + std::string(at, 'a') + std::string(escaped) + std::string(19 - at, 'b') + "\"";
            SCOPED_TRACE(expected);
            EXPECT_EQ(to_json(text), expected);
            auto back = read_json<std::string>(expected);
            ASSERT_TRUE(back) << back.error().text();
            EXPECT_EQ(to_json(*back), expected);
        }
    }
}

// One writer inserts every comma and colon with no whitespace. This includes the commas between
// array items, between object members and after helper-written fields.
TEST(JsonWriter, WritesCompactObjectsAndArrays) {
    std::string out;
    Writer w{out};
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.number(0);
    w.number(18446744073709551615u);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.null();
    w.boolean(true);
    w.boolean(false);
    w.end_array();
    w.key("k\"ey");
    w.string("v");
    // The tag goes where it is called, after the existing keys, as the expected text shows.
    write_type_tag(w, "member_joined");
    const std::vector<std::uint8_t> bytes{0x41};
    // One byte 0x41 encodes as "QQ==", two padding characters for a single input byte.
    write_base64_field(w, "commit", bytes);
    // An empty byte list is written as an empty string, not omitted.
    write_base64_field(w, "empty", {});
    w.end_object();
    EXPECT_EQ(out,
              R"({"a":[0,18446744073709551615,{},[],null,true,false],"k\"ey":"v","type":"member_joined",)"
              R"("commit":"QQ==","empty":""})");
}

TEST(JsonWriter, TypeTagComesFirstInAnOpenObject) {
    std::string out;
    Writer w{out};
    w.begin_object();
    write_type_tag(w, "role_created");
    w.key("actor");
    w.number(3);
    w.end_object();
    EXPECT_EQ(out, R"({"type":"role_created","actor":3})");
}

// `append_json` keeps what is already in the string and writes after it.
TEST(JsonWriter, AppendsToExistingText) {
    std::string out = "prefix:";
    append_json(out, std::vector<std::uint64_t>{1, 2});
    EXPECT_EQ(out, "prefix:[1,2]");
}

// Integer keys sort by value, not as text: 7, 12, 100. As text, "100" would come before "12". This
// holds even for an unordered_map.
TEST(JsonWriter, IdKeyedMapsAreInNumericOrder) {
    const std::map<std::uint64_t, bool> ordered{{100, true}, {7, false}, {12, true}};
    EXPECT_EQ(to_json(ordered), R"({"7":false,"12":true,"100":true})");
    std::unordered_map<std::uint64_t, std::uint64_t> hashed;
    // Values are id % 10. For example, 1000 gives 0 and 18446744073709551615 gives 5.
    for (const std::uint64_t id : std::vector<std::uint64_t>{100, 7, 12, 1000, 9, 18446744073709551615u}) hashed[id] = id % 10;
    EXPECT_EQ(to_json(hashed), R"({"7":7,"9":9,"12":2,"100":0,"1000":0,"18446744073709551615":5})");
    EXPECT_EQ(to_json(std::map<std::uint64_t, bool>{}), "{}");
}

TEST(JsonWriter, TextKeyedMapsAreInByteOrder) {
    // "-" < "." < digits < "_" < letters; a multi-byte character after every ASCII one.
    std::unordered_map<std::string, std::uint64_t> names{
        {"a_b", 1}, {"a1", 2}, {"a-b", 3}, {"bob", 4}, {"alice", 5}, {"\xc3\xa9", 6}, {"Z", 7}};
    // Sorting is by raw bytes, so the uppercase "Z" comes first and the multi-byte key comes last.
    EXPECT_EQ(to_json(names), "{\"Z\":7,\"a-b\":3,\"a1\":2,\"a_b\":1,\"alice\":5,\"bob\":4,\"\xc3\xa9\":6}");
    const std::map<std::string, std::uint64_t> escaped{{"q\"", 1}};
    // Keys are escaped like string values.
    EXPECT_EQ(to_json(escaped), R"({"q\"":1})");
}

TEST(JsonWriter, EnumKeyedMapsAreInDeclaredOrder) {
    std::unordered_map<Sound, std::uint64_t> sounds{{Sound::mention, 3}, {Sound::voice_join, 1}};
    EXPECT_EQ(to_json(sounds), R"({"voice_join":1,"mention":3})");
    EXPECT_EQ(to_json(Sound::voice_leave), R"("voice_leave")");
}

TEST(JsonWriter, PairsAndOptionals) {
    const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> attachments{{9, {5, 20}}};
    EXPECT_EQ(to_json(attachments), R"({"9":[5,20]})");
    // An empty optional is written as null, both at top level and inside an array.
    EXPECT_EQ(to_json(std::optional<std::uint64_t>{}), "null");
    EXPECT_EQ(to_json(std::vector<std::optional<std::uint32_t>>{7, std::nullopt}), "[7,null]");
}

TEST(JsonWriter, RecordsFollowFieldOrderAndOmissionRules) {
    struct Row {
        Note note;
        std::string_view json;
    };
    // The first row shows the omission rules on default values: `reason`, `mentions` and `pinned`
    // disappear, `title` stays as null. The second row sets every field. Three blob bytes give
    // four base64 characters with no padding, and two bytes give "QUI=".
    const Row rows[] = {
        {Note{}, R"({"id":0,"title":null,"blob":"","packages":[]})"},
        {Note{.id = 5,
              .title = "t",
              .reason = "r",
              .mentions = {2, 1},
              .pinned = true,
              .blob = {0xff, 0x00, 0x10},
              .packages = {{}, {0x41, 0x42}}},
         R"({"id":5,"title":"t","reason":"r","mentions":[2,1],"pinned":true,"blob":"/wAQ","packages":["","QUI="]})"},
    };
    // Reading back the first row checks that omitted fields are accepted on input and produce the
    // same text again.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(to_json(row.note), row.json);
        // What the writer wrote reads back and writes the same text again.
        auto back = read_json<Note>(row.json);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(to_json(*back), row.json);
    }
}

}  // namespace
}  // namespace corvane::json
