/*
 * Tests the JSON reader through Probe, a record with one field of each kind a record form reads: a
 * required u64, a u32, a bool, a string, an optional, a list and two maps. Each error table goes
 * through read_json<Probe> and is compared as full text, so both the wording and the line and
 * column where the reader reports a failure are fixed here. Later tests drive Reader directly.
 * skip_value and finish exercise the nesting limit, and begin_object, next_key and end_object with
 * a custom check show when an error inside an object gets its place.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/json.hpp"

namespace corvane::json {
namespace {

// One of each kind of value the record forms use.
struct Probe {
    std::uint64_t id = 0;
    std::uint32_t small = 0;
    bool flag = false;
    std::string text;
    std::optional<std::uint64_t> maybe;
    std::vector<std::uint64_t> list;
    // ids is keyed by numbers, so in JSON its keys must be quoted digits, as kIdKeyCases checks;
    // names takes any string key.
    std::map<std::uint64_t, std::uint64_t> ids;
    std::map<std::string, std::uint64_t> names;
};

}  // namespace

// Only id lacks or_default, so it is the one field an object or short array can miss and fail. The
// order listed here is also the element order of the array form and the key order to_json writes,
// as the array-form test shows.
template <>
inline constexpr auto form<Probe> = record<Probe>(
    "Probe",
    field("id", &Probe::id),
    field("small", &Probe::small).or_default(),
    field("flag", &Probe::flag).or_default(),
    field("text", &Probe::text).or_default(),
    field("maybe", &Probe::maybe).or_default(),
    field("list", &Probe::list).or_default(),
    field("ids", &Probe::ids).or_default(),
    field("names", &Probe::names).or_default());

namespace {

struct ErrorCase {
    std::string_view json;
    // Compared with ReadError::text(), so it includes the " at line L column C" suffix.
    std::string_view error;  // full text with its place
};

// Syntax errors: placed at the byte that broke the text (or just after it, when it was consumed).
const ErrorCase kSyntaxCases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {R"({"id")", "EOF while parsing an object at line 1 column 5"},
    {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
    {R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
    {R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
    {R"({"id" 1})", "expected `:` at line 1 column 7"},
    {R"({"id":1 "x":2})", "expected `,` or `}` at line 1 column 9"},
    {R"({"id":1,})", "trailing comma at line 1 column 9"},
    {R"({id:1})", "key must be a string at line 1 column 2"},
    {R"({"id":1,"list":[1 2]})", "expected `,` or `]` at line 1 column 19"},
    {R"({"id":1,"list":[1,]})", "trailing comma at line 1 column 19"},
    {R"({"id":1,"list":[1)", "EOF while parsing a list at line 1 column 17"},
    {R"({"id":tru})", "expected ident at line 1 column 10"},
    {R"({"id":nul)", "EOF while parsing a value at line 1 column 9"},
    {R"({"id":@})", "expected value at line 1 column 7"},
    {R"({"id":"ab)", "EOF while parsing a string at line 1 column 9"},
    {"{\"id\":1,\"text\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
    {R"({"id":1,"text":"a\q"})", "invalid escape at line 1 column 19"},
    {R"({"id":1,"text":"\u12"})", "invalid escape at line 1 column 22"},
    {R"({"id":1,"text":"\u12)", "EOF while parsing a string at line 1 column 20"},
    {R"({"id":1,"text":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 22"},
    {R"({"id":1,"text":"\uD800x"})", "unexpected end of hex escape at line 1 column 23"},
    {R"({"id":1,"text":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 28"},
    {"{\"id\":1,\"text\":\"\xff\"}", "invalid unicode code point at line 1 column 17"},
    {"{\"id\":1,\"text\":\"\xc0\x80\"}", "invalid unicode code point at line 1 column 17"},          // overlong
    {"{\"id\":1,\"text\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 18"},      // surrogate
    {"{\"id\":1,\"text\":\"\xe2\x82\"}", "invalid unicode code point at line 1 column 19"},          // cut short
    {"{\"id\":1,\"zz\":\"\xf5\x80\x80\x80\"}", "invalid unicode code point at line 1 column 15"},    // skipped too
    {R"({"id":01})", "invalid number at line 1 column 8"},
    {R"({"id":-})", "invalid number at line 1 column 8"},
    {R"({"id":1.})", "invalid number at line 1 column 9"},
    {R"({"id":1e})", "invalid number at line 1 column 9"},
    {R"({"id":1e+)", "EOF while parsing a value at line 1 column 9"},
    {R"({"id":1e400})", "number out of range at line 1 column 11"},
    {R"({"id":1} {)", "trailing characters at line 1 column 10"},
    {R"({"zz":[1,],"id":3})", "trailing comma at line 1 column 10"},
    {R"({"zz":tx,"id":3})", "expected ident at line 1 column 8"},
    {"{\n  \"id\": 1,\n  \"text\": \"a\nb\"\n}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 4 column 0"},
};

// Type and range errors: placed just after the value that was read, or before the bracket of an
// array or object that stands where another kind was expected.
const ErrorCase kValueCases[] = {
    {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
    {R"({"id":-9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 26"},
    {R"({"id":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
    {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
    {R"({"id":1E2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
    {R"({"id":1e-400})", "invalid type: floating point `0.0`, expected u64 at line 1 column 12"},
    {R"({"id":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 9"},
    {R"({"id":null})", "invalid type: null, expected u64 at line 1 column 10"},
    {R"({"id":true})", "invalid type: boolean `true`, expected u64 at line 1 column 10"},
    {R"({"id":[1]})", "invalid type: sequence, expected u64 at line 1 column 6"},
    {R"({"id":1,"small":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
    {R"({"id":1,"small":-4294967296})", "invalid value: integer `-4294967296`, expected u32 at line 1 column 27"},
    {R"({"id":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
    {R"({"id":1,"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 21"},
    {R"({"id":1,"text":null})", "invalid type: null, expected a string at line 1 column 19"},
    {R"({"id":1,"text":{"a":1}})", "invalid type: map, expected a string at line 1 column 15"},
    {R"({"id":1,"list":{}})", "invalid type: map, expected a sequence at line 1 column 15"},
    {R"({"id":1,"list":null})", "invalid type: null, expected a sequence at line 1 column 19"},
    {R"({"id":1,"ids":[]})", "invalid type: sequence, expected a map at line 1 column 14"},
    {R"({"id":1,"maybe":"x\"y"})", "invalid type: string \"x\\\"y\", expected u64 at line 1 column 22"},
    {"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
    {"\"p\"", "invalid type: string \"p\", expected struct Probe at line 1 column 3"},
    {"null", "invalid type: null, expected struct Probe at line 1 column 4"},
};

// Map keys holding ids: digits in quotes, nothing else.
const ErrorCase kIdKeyCases[] = {
    {R"({"id":1,"ids":{"":1}})", "invalid value: expected key to be a number in quotes at line 1 column 16"},
    {R"({"id":1,"ids":{" 1":1}})", "invalid value: expected key to be a number in quotes at line 1 column 16"},
    {R"({"id":1,"ids":{"a":1}})", "invalid value: expected key to be a number in quotes at line 1 column 16"},
    {R"({"id":1,"ids":{"01":1}})", "invalid number at line 1 column 18"},
    {R"({"id":1,"ids":{"1.5":1}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
    {R"({"id":1,"ids":{"-1":1}})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
    {R"({"id":1,"ids":{"1 ":1}})", "expected `\"` at line 1 column 18"},
    {R"({"id":1,"ids":{"18446744073709551616":1}})", "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 36"},
    {R"({"id":1,"ids":{7:1}})", "key must be a string at line 1 column 16"},
};

// Record-level errors have no place of their own and are placed where the object or array
// closes: after its closing bracket when that follows.
const ErrorCase kRecordCases[] = {
    {"{}", "missing field `id` at line 1 column 2"},
    {R"({"small":1} )", "missing field `id` at line 1 column 11"},
    {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
    {R"({"id":1,"id" :2})", "duplicate field `id` at line 1 column 13"},
    {"[]", "invalid length 0, expected struct Probe with 8 elements at line 1 column 2"},
    {"[1,2,true,\"t\",null,[],{},{},9]", "trailing characters at line 1 column 29"},
    {"[1,2,true,\"t\",null,[],{},{},]", "trailing comma at line 1 column 29"},
};

// The streamed record is only built when the assertion fails, and it shows what the reader wrongly
// accepted.
void expect_errors(std::span<const ErrorCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = read_json<Probe>(c.json);
        ASSERT_FALSE(read) << to_json(*read);
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST(JsonReader, SyntaxErrors) { expect_errors(kSyntaxCases); }
TEST(JsonReader, TypeAndRangeErrors) { expect_errors(kValueCases); }
TEST(JsonReader, IdKeyErrors) { expect_errors(kIdKeyCases); }
TEST(JsonReader, RecordErrors) { expect_errors(kRecordCases); }

TEST(JsonReader, ReadsEveryKindOfValue) {
    const std::string_view json =
        " {\"names\":{\"b\":2,\"a\\u00e9\":1},\"ids\":{\"12\":2,\"7\":1,\"12\":3},\"list\":[3,1],"
        "\"maybe\":null,\"text\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\ud83d\\ude00\xc3\xa9\","
        "\"flag\":true,\"small\":4294967295,\"unknown\":{\"x\":[null,-1.5e3,\"\\u0000\"]},"
        "\"id\":18446744073709551615}\r\n\t ";
    auto read = read_json<Probe>(json);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->id, 18446744073709551615u);
    EXPECT_EQ(read->small, 4294967295u);
    EXPECT_TRUE(read->flag);
    EXPECT_EQ(read->text, "\"\\/\b\f\n\r\tA\xf0\x9f\x98\x80\xc3\xa9");
    EXPECT_EQ(read->maybe, std::nullopt);
    EXPECT_EQ(read->list, (std::vector<std::uint64_t>{3, 1}));
    // A repeated id replaces the earlier entry.
    EXPECT_EQ(read->ids, (std::map<std::uint64_t, std::uint64_t>{{7, 1}, {12, 3}}));
    EXPECT_EQ(read->names, (std::map<std::string, std::uint64_t>{{"a\xc3\xa9", 1}, {"b", 2}}));
}

// A full array fills fields in form order. [4] ends after id, and every later field takes its
// default, which writes back as 0, false, "", null, [] and {}.
TEST(JsonReader, ArrayFormTakesFieldsInOrderAndDefaultsAtTheEnd) {
    auto full = read_json<Probe>(R"([1,2,true,"t",5,[6],{"7":8},{"n":9}])");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(to_json(*full), R"({"id":1,"small":2,"flag":true,"text":"t","maybe":5,"list":[6],"ids":{"7":8},"names":{"n":9}})");
    auto short_one = read_json<Probe>("[4]");
    ASSERT_TRUE(short_one) << short_one.error().text();
    EXPECT_EQ(to_json(*short_one), R"({"id":4,"small":0,"flag":false,"text":"","maybe":null,"list":[],"ids":{},"names":{}})");
}

// n opening brackets then n closing ones nest n levels deep. 127 passes, and 128 fails with column
// 128, just after the 128th "[", so the limit is checked as each level opens.
TEST(JsonReader, NestingStopsAtLevel128) {
    for (const int levels : {127, 128}) {
        SCOPED_TRACE(levels);
        const std::string text = std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
        Reader r{text};
        const bool ok = r.skip_value() && r.finish();
        if (levels == 127) {
            EXPECT_TRUE(ok) << r.error().text();
        } else {
            ASSERT_FALSE(ok);
            EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
        }
    }
    // The limit counts the record itself: its unknown member may open 126 levels more.
    for (const int inner : {126, 127}) {
        SCOPED_TRACE(inner);
        const auto n = static_cast<std::size_t>(inner);
        // The record's brace is the first level, so 126 inner brackets reach 127. With 127 the
        // error lands at column 133: six characters of {"zz": plus 127 brackets.
        const std::string text = "{\"zz\":" + std::string(n, '[') + std::string(n, ']') + ",\"id\":1}";
        auto read = read_json<Probe>(text);
        if (inner == 126) {
            EXPECT_TRUE(read) << read.error().text();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), "recursion limit exceeded at line 1 column 133");
        }
    }
}

TEST(JsonReader, ErrorTextNamesLineAndColumn) {
    // ReadError holds the message, then the line and column; text() appends them in the form the
    // tables expect, with column 0 allowed.
    const ReadError e{"missing field `id`", 3, 0};
    EXPECT_EQ(e.text(), "missing field `id` at line 3 column 0");
}

TEST(JsonReader, CustomErrorsArePlacedWhenTheirObjectCloses) {
    // A reader of our own fails with its own text; the engine adds the place.
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // Reads the number through read_u64 first, so a wrong type keeps the reader's own message, and
    // only then rejects odd values through fail. fail returns false and leaves the place to the
    // reader.
    static constexpr auto read_even = [](Reader& r, std::uint64_t& v) {
        if (!r.read_u64(v)) return false;
        if (v % 2 != 0) return r.fail("ungerade Zahl " + std::to_string(v));
        return true;
    };
    // The place is set when the reader next looks past the failed value. It is after the closing
    // brace if that comes next (column 7). It is just before a comma, after any blanks: column 6
    // when the comma follows the 3 directly, column 7 with a blank between.
    const Case cases[] = {
        {R"({"a":3})", "ungerade Zahl 3 at line 1 column 7"},
        {R"({"a":3,"b":1})", "ungerade Zahl 3 at line 1 column 6"},
        {R"({"a":3 , "b":1})", "ungerade Zahl 3 at line 1 column 7"},
        {R"({"a":2})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Reader r{c.json};
        ASSERT_TRUE(r.begin_object(Expect{"a map"}));
        bool ok = true, more = true;
        std::string_view key;
        // next_key takes the member index and sets more to false at the closing brace. A failure
        // from next_key or a member value leaves the loop with ok false.
        for (std::size_t i = 0; ok; ++i) {
            ok = r.next_key(i, key, more);
            if (!ok || !more) break;
            std::uint64_t v = 0;
            ok = key == "a" ? read_even(r, v) : r.skip_value();
        }
        // end_object receives the loop's result; finish then checks that nothing but blanks
        // follows the object.
        ok = r.end_object(ok) && r.finish();
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << r.error().text();
        } else {
            ASSERT_FALSE(ok);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace corvane::json
