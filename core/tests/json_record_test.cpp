/*
 * Tests the record forms of the JSON layer on small types shaped like the model's. They cover a
 * record with a flattened part (as a member and as a base), adjacently tagged enums with and
 * without content, unit enums, an enum-keyed map, a field with its own writer and reader, and a
 * field left out when absent. Each form is registered by specializing form<T>; read_json and
 * to_json use it both ways, and read_request_json applies the request rule for short arrays.
 * expect_cases checks that each text reads or fails with an exact message and column. The tests
 * fix the order of checks, where held members are judged, and that damaged input fails without
 * harm.
 */
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/json/json.hpp"

// Small stand-ins for the record shapes the forms need: a flattened part, adjacently tagged
// enums with and without data, a unit enum, an enum-keyed map, a field with its own check.
namespace corvane::json {
namespace {

enum class Kind : std::uint8_t { text, voice };
enum class Action : std::uint8_t { kick, disconnect, ban, unban };
enum class Sound : std::uint8_t { voice_join, voice_leave, mention };

// type picks the variant and id is its content; for everyone the id is not written at all.
struct Target {
    enum class Type : std::uint8_t { everyone, role, member };
    Type type = Type::everyone;
    std::uint64_t id = 0;
};
struct Override {
    Target target;
    std::uint64_t allow = 0;
    std::uint64_t deny = 0;
};
struct Channel {
    std::uint64_t id = 0;
    std::optional<std::uint64_t> category;
    std::vector<Override> overrides;
};
// Holds Channel as a member; its form flattens it, so the channel's keys sit beside name, kind and
// position in one object.
struct ChannelInfo {
    Channel channel;
    std::string name;
    Kind kind = Kind::text;
    std::uint32_t position = 0;
};

// The same record with its part inherited, as the model holds it.
struct ChannelRow : Channel {
    std::string name;
    Kind kind = Kind::text;
    std::uint32_t position = 0;
};

// The two alternatives of Body: text written as a JSON string, and bytes written as base64.
struct Plain {
    std::string text;
};
struct Cipher {
    std::vector<std::uint8_t> data;
};
using Body = std::variant<Plain, Cipher>;

struct Entry {
    Action action = Action::kick;
    std::uint64_t user = 0;
    std::optional<std::string> reason;
    std::uint64_t created_ms = 0;
};
struct One {
    std::uint64_t x = 0;
};
// Its optional fields have no or_default, so stored arrays must name them while request arrays may
// end before them.
struct Patch {
    std::uint64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::uint64_t> before;
};
struct Settings {
    std::map<Sound, std::uint64_t> sounds;
    std::optional<std::uint32_t> color;
};

// Describes Target to adjacently_tagged. The key "type" holds the variant name, looked up in
// variants by index, and the key "id" holds the content. The tagged-enum errors name the enum
// OverrideTarget after name.
struct TargetTags {
    using type = Target;
    static constexpr std::string_view name = "OverrideTarget", tag = "type", content = "id";
    static constexpr std::array<std::string_view, 3> variants{"everyone", "role", "member"};
    // The enum's value is used as the index into variants, so the order of variants must match
    // Target::Type.
    static std::size_t variant_of(const Target& t) { return static_cast<std::size_t>(t.type); }
    // Only everyone has no content; for it to_json writes the tag alone, and a read accepts an id
    // that is missing or null.
    static bool has_content(std::size_t variant) { return variant != 0; }
    static void write_content(Writer& w, const Target& t) { w.number(t.id); }
    // Sets the type before reading the id, so the variant follows the tag that was read.
    static bool read_content(Reader& r, std::size_t variant, Target& t) {
        t.type = static_cast<Target::Type>(variant);
        return r.read_u64(t.id);
    }
    // Used for the content-free variant, where there is no id to read.
    static void set_unit(std::size_t variant, Target& t) { t.type = static_cast<Target::Type>(variant); }
};

// The variant's index in Body picks the tag, so variants lists plaintext first, as Body lists
// Plain first. Both alternatives carry content, and set_unit does nothing.
struct BodyTags {
    using type = Body;
    static constexpr std::string_view name = "MessageBody", tag = "kind", content = "data";
    static constexpr std::array<std::string_view, 2> variants{"plaintext", "mls_ciphertext"};
    static std::size_t variant_of(const Body& b) { return b.index(); }
    static bool has_content(std::size_t) { return true; }
    static void write_content(Writer& w, const Body& b) {
        if (const auto* p = std::get_if<Plain>(&b)) {
            w.string(p->text);
        } else {
            w.base64(std::get<Cipher>(b).data);
        }
    }
    // emplace switches Body to the alternative named by the tag before its content is read into
    // it.
    static bool read_content(Reader& r, std::size_t variant, Body& b) {
        if (variant == 0) return r.read_string(b.emplace<Plain>().text);
        return r.read_base64(b.emplace<Cipher>().data);
    }
    static void set_unit(std::size_t, Body&) {}
};

// An absent color is written as null. A present one is written as "#" and six lowercase hex
// digits, e.g. 0xff00ab gives "#ff00ab".
void write_color(Writer& w, const std::optional<std::uint32_t>& c) {
    if (!c) return w.null();
    w.string(fmt::format("#{:06x}", *c));
}

// Accepts null as absent. Otherwise the string must be "#" followed by exactly six hex digits in
// either case. Each digit is lowered and shifted in four bits at a time, so "#FF00AB" gives
// 0xff00ab. A non-string fails inside read_str with the reader's message. Any other string fails
// through fail with a message naming the text, and out is left unchanged.
bool read_color(Reader& r, std::optional<std::uint32_t>& out) {
    bool is_null = false;
    if (!r.try_null(is_null)) return false;
    if (is_null) return true;
    std::string_view text;
    if (!r.read_str(text)) return false;
    std::uint32_t value = 0;
    bool ok = text.size() == 7 && text[0] == '#';
    for (std::size_t i = 1; ok && i < 7; ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        value = value << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (!ok) return r.fail(fmt::format("ungültige Farbe {}, erwartet #rrggbb", text));
    out = value;
    return true;
}

}  // namespace

// Unit enums are read and written by name, in the enum's order.
template <>
inline constexpr auto form<Kind> = unit_enum<Kind>("text", "voice");
template <>
inline constexpr auto form<Action> = unit_enum<Action>("kick", "disconnect", "ban", "unban");
template <>
inline constexpr auto form<Sound> = unit_enum<Sound>("voice_join", "voice_leave", "mention");
template <>
inline constexpr auto form<Target> = adjacently_tagged<TargetTags>();
template <>
inline constexpr auto form<Body> = adjacently_tagged<BodyTags>();
template <>
inline constexpr auto form<Override> = record<Override>(
    "Override", field("target", &Override::target), field("allow", &Override::allow), field("deny", &Override::deny));
template <>
inline constexpr auto form<Channel> = record<Channel>(
    "Channel", field("id", &Channel::id), field("category", &Channel::category), field("overrides", &Channel::overrides));
// flatten puts Channel's fields first, so output starts with id, category and overrides. The tests
// show the record's own keys are checked for presence before the part's, after the object closes.
template <>
inline constexpr auto form<ChannelInfo> = record<ChannelInfo>(
    "ChannelInfo",
    flatten(&ChannelInfo::channel),
    field("name", &ChannelInfo::name),
    field("kind", &ChannelInfo::kind),
    field("position", &ChannelInfo::position).or_default());
// Same name and keys as the ChannelInfo form but with Channel as a base class, so both must accept
// and refuse the same texts, which one shared table checks.
template <>
inline constexpr auto form<ChannelRow> = record<ChannelRow>(
    "ChannelInfo",
    flatten_base<Channel>(),
    field("name", &ChannelRow::name),
    field("kind", &ChannelRow::kind),
    field("position", &ChannelRow::position).or_default());
// omit_if_absent leaves reason out of the output when it has no value, and or_default lets a read
// miss it. In the array form, though, created_ms after it keeps the reason from being cut off.
template <>
inline constexpr auto form<Entry> = record<Entry>(
    "ModerationEntry",
    field("action", &Entry::action),
    field("user", &Entry::user),
    field("reason", &Entry::reason).omit_if_absent().or_default(),
    field("created_ms", &Entry::created_ms));
template <>
inline constexpr auto form<One> = record<One>("One", field("x", &One::x));
template <>
inline constexpr auto form<Patch> = record<Patch>("Patch", field("id", &Patch::id), field("name", &Patch::name),
                                                  field("before", &Patch::before));
// with routes this one field through write_color and read_color instead of the usual optional
// form.
template <>
inline constexpr auto form<Settings> = record<Settings>(
    "Settings",
    field("sounds", &Settings::sounds).or_default(),
    field("color", &Settings::color, with(write_color, read_color)).or_default());

namespace {

constexpr int kEnd = -1;  // the error is placed at the end of the text (after the closing brace)

struct Case {
    std::string_view json;
    std::string_view message;  // empty: reads fine
    int column = kEnd;
};

// An expected error's column defaults to the text's length, i.e. just after the closing bracket. A
// success case checks only that the read succeeds.
template <class T>
void expect_cases(std::span<const Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = read_json<T>(c.json);
        if (c.message.empty()) {
            EXPECT_TRUE(read) << read.error().text();
            continue;
        }
        ASSERT_FALSE(read);
        const std::size_t column = c.column == kEnd ? c.json.size() : static_cast<std::size_t>(c.column);
        EXPECT_EQ(read.error().text(), fmt::format("{} at line 1 column {}", c.message, column));
    }
}

// ---------------------------------------------------------------- flattened records

TEST(JsonRecord, FlattenedPartIsWrittenInlineAndReadBack) {
    // Writing the read record gives back the exact input, so the flattened keys come first and
    // category's null is kept.
    const std::string_view json =
        R"({"id":3,"category":null,"overrides":[{"target":{"type":"everyone"},"allow":1,"deny":2},)"
        R"({"target":{"type":"role","id":9},"allow":0,"deny":4}],"name":"a","kind":"voice","position":2})";
    auto read = read_json<ChannelInfo>(json);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->channel.overrides.size(), 2u);
    EXPECT_EQ(to_json(*read), json);

    // Keys in any order, unknown ones anywhere, held members in every accepted form.
    auto mixed = read_json<ChannelInfo>(
        R"({"kind":{"text":null},"extra":[1,{"x":null}],"overrides":[[["member",5],3,4],)"
        R"({"deny":1,"target":{"id":6,"z":0,"type":{"role":null}},"allow":2}],"name":"b","id":4,"category":8})");
    // The mixed text gives kind as a single-key map, overrides both as arrays and as reordered
    // objects, a type as a map, and adds unknown members. Written back, all of it takes the plain
    // object form, with position defaulted to 0.
    ASSERT_TRUE(mixed) << mixed.error().text();
    EXPECT_EQ(to_json(*mixed),
              R"({"id":4,"category":8,"overrides":[{"target":{"type":"member","id":5},"allow":3,"deny":4},)"
              R"({"target":{"type":"role","id":6},"allow":2,"deny":1}],"name":"b","kind":"text","position":0})");
}

// Cases without a column fail after the closing brace; those with one fail where the value stands.
// The position case fails at once at column 28 although overrides before it is already wrong,
// because the part's members are held and only read when the object closes.
const Case kChannelCases[] = {
    {R"({"id":1,"overrides":[],"name":"a","kind":"text"})", ""},
    {R"([1,null,[],"a","text",0])", "invalid type: sequence, expected struct ChannelInfo", 0},
    {R"(7)", "invalid type: integer `7`, expected struct ChannelInfo", 1},
    // The record's own keys are checked first, then the part, after the closing brace.
    {R"({"overrides":[],"kind":"text"})", "missing field `name`"},
    {R"({"name":"a","overrides":[]})", "missing field `kind`"},
    {R"({"name":"a","kind":"text","overrides":[]})", "missing field `id`"},
    {R"({"id":1,"name":"a","kind":"text"})", "missing field `overrides`"},
    // Own keys fail at once, where they stand; the part's only after the whole object.
    {R"({"id":1,"id":2,"name":"a","name":"b","kind":"text"})", "duplicate field `name`", 32},
    {R"({"id":1,"id":2,"name":"a","kind":"text","overrides":[]})", "duplicate field `id`"},
    {R"({"overrides":5,"position":-1,"name":"a","kind":"text","id":1})", "invalid value: integer `-1`, expected u32", 28},
    {R"({"id":1,"overrides":[],"name":"a","kind":"Voice"})", "unknown variant `Voice`, expected `text` or `voice`", 48},
    {R"({"id":1,"overrides":[],"name":"a","kind":{}})", "expected value", 43},
    {R"({"id":1,"overrides":[],"name":"a","kind":{"text":null,"x":1}})", "expected value", 53},
    {R"({"id":1,"overrides":[],"name":"a","kind":5})", "expected value", 42},
    // A syntax error inside a held member is placed where it stands.
    {R"({"id":1,"overrides":[1,],"name":"a","kind":"text"})", "trailing comma", 24},
    // Members taken aside are read later, so they are checked in full, unknown ones included.
    {R"({"id":1,"overrides":[],"name":"a","kind":"text","zz":1e400})", "number out of range", 58},
    {"{\"id\":1,\"overrides\":[],\"name\":\"a\",\"kind\":\"text\",\"zz\":\"\xff\"}", "invalid unicode code point", 56},
    {R"({"id":"1","overrides":[],"name":"a","kind":"text"})", "invalid type: string \"1\", expected u64"},
    {R"({"id":1,"overrides":null,"name":"a","kind":"text"})", "invalid type: null, expected a sequence"},
    {R"({"id":1,"overrides":[5],"name":"a","kind":"text"})", "invalid type: integer `5`, expected struct Override"},
    // Held arrays with surplus elements report their full length.
    {R"({"id":1,"overrides":[[{"type":"everyone"},0,0,9]],"name":"a","kind":"text"})",
     "invalid length 4, expected 3 elements in sequence"},
    {R"({"id":1,"overrides":[[["role",1,2],0,0]],"name":"a","kind":"text"})", "invalid length 3, expected 2 elements in sequence"},
    {R"({"id":1,"overrides":[[{"type":"everyone"},0]],"name":"a","kind":"text"})",
     "invalid length 2, expected struct Override with 3 elements"},
    {R"({"id":1,"overrides":[[["role"],0,0]],"name":"a","kind":"text"})",
     "invalid length 1, expected adjacently tagged enum OverrideTarget"},
    // Held tags are judged as held values.
    {R"({"id":1,"overrides":[{"target":{"type":"everyone","id":5},"allow":0,"deny":0}],"name":"a","kind":"text"})",
     "invalid type: integer `5`, expected unit variant OverrideTarget::Everyone"},
    {R"({"id":1,"overrides":[{"target":{"type":5,"id":1},"allow":0,"deny":0}],"name":"a","kind":"text"})",
     "invalid type: integer `5`, expected string or map"},
    {R"({"id":1,"overrides":[{"target":{"type":{"role":null,"x":1},"id":1},"allow":0,"deny":0}],"name":"a","kind":"text"})",
     "invalid value: map, expected map with a single key"},
    {R"({"id":1,"overrides":[{"target":{"type":{},"id":1},"allow":0,"deny":0}],"name":"a","kind":"text"})",
     "invalid value: map, expected map with a single key"},
    {R"({"id":1,"overrides":[{"target":{"type":{"role":2},"id":1},"allow":0,"deny":0}],"name":"a","kind":"text"})",
     "invalid type: integer `2`, expected unit"},
    {R"({"id":1,"overrides":[{"target":{"type":"x","id":1},"allow":0,"deny":0}],"name":"a","kind":"text"})",
     "unknown variant `x`, expected one of `everyone`, `role`, `member`"},
};

// The same table runs against the member layout and the base-class layout. A default-built row
// writes a null category, empty overrides, kind text and position 0.
TEST(JsonRecord, FlattenedReadingOrderAndPlaces) {
    expect_cases<ChannelInfo>(kChannelCases);
    expect_cases<ChannelRow>(kChannelCases);
    ChannelRow row;
    row.id = 2;
    row.name = "n";
    EXPECT_EQ(to_json(row), R"({"id":2,"category":null,"overrides":[],"name":"n","kind":"text","position":0})");
}

// ---------------------------------------------------------------- adjacently tagged enums

TEST(JsonRecord, TaggedEnumReadsInEitherKeyOrderAndFromAnArray) {
    struct Row {
        std::string_view json;
        std::string_view written;
    };
    // Whatever the key order, the tag spelling, extra members or the array form, each input writes
    // back as the tag then the id. A content-free variant's null or missing id is dropped.
    const Row rows[] = {
        {R"({"type":"member","id":7})", R"({"type":"member","id":7})"},
        {R"({"id":7,"type":"member"})", R"({"type":"member","id":7})"},
        {R"({"x":[1],"id":7,"y":{},"type":"member","z":null})", R"({"type":"member","id":7})"},
        {R"({"type":{"member":null},"id":7})", R"({"type":"member","id":7})"},
        {R"(["member",7])", R"({"type":"member","id":7})"},
        {R"({"type":"everyone"})", R"({"type":"everyone"})"},
        {R"({"type":"everyone","id":null})", R"({"type":"everyone"})"},
        {R"({"id":null,"type":"everyone"})", R"({"type":"everyone"})"},
        {R"(["everyone",null])", R"({"type":"everyone"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        auto read = read_json<Target>(row.json);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(to_json(*read), row.written);
    }
}

// A content after its tag is read at once and fails where it stands. A repeated key fails just
// after its name, e.g. the second "type" at column 21.
const Case kTargetCases[] = {
    {R"({"type":"role"})", "missing field `id`"},
    {R"({"id":7})", "missing field `type`"},
    {R"({})", "missing field `type`"},
    {R"({"type":"everyone","id":5})", "invalid type: integer `5`, expected unit variant OverrideTarget::Everyone", 25},
    // The content of a variant without data may be anything until it is seen: an array or
    // object there is refused once opened.
    {R"({"type":"everyone","id":[1]})", "invalid type: sequence, expected unit variant OverrideTarget::Everyone", 25},
    {R"({"type":"everyone","id": [ ] })", "invalid type: sequence, expected unit variant OverrideTarget::Everyone", 28},
    {R"({"type":"everyone","id":{"a":1}})", "invalid type: map, expected unit variant OverrideTarget::Everyone", 25},
    // A content before its tag is held back, so its error is placed when the object closes.
    {R"({"id":5,"type":"everyone"})", "invalid type: integer `5`, expected unit variant OverrideTarget::Everyone"},
    {R"({"id":"5","type":"role"})", "invalid type: string \"5\", expected u64"},
    {R"({"id":"5","type":"role","x":0})", "invalid type: string \"5\", expected u64", 23},
    {R"({"type":"role","type":"role","id":1})", "duplicate field `type`", 21},
    {R"({"type":"role","id":1,"id":2})", "duplicate field `id`", 26},
    {R"({"id":1,"id":2,"type":"role"})", "duplicate field `id`", 12},
    {R"({"id":1,"type":"role","type":"role"})", "duplicate field `type`", 28},
    {R"({"type":"admin"})", "unknown variant `admin`, expected one of `everyone`, `role`, `member`", 15},
    {R"({"type":5})", "expected value", 9},
    {R"({"type":{}})", "expected value", 10},
    {R"({"type":{"role":1}})", "invalid type: integer `1`, expected unit", 17},
    {R"({"type":{5:null}})", "invalid type: integer `5`, expected variant identifier", 10},
    {R"({"type":{"role":null,"x":null}})", "expected value", 20},
    // Other members are skipped unread; a content before its tag is kept and so checked whole.
    {"{\"x\":\"\xff\",\"type\":\"everyone\"}", ""},
    {"{\"id\":\"\xff\",\"type\":\"everyone\"}", "invalid unicode code point", 9},
    {R"(["role"])", "invalid length 1, expected adjacently tagged enum OverrideTarget"},
    {R"([])", "invalid length 0, expected adjacently tagged enum OverrideTarget"},
    {R"(["role",7,8])", "trailing characters", 11},
    {R"([5,7])", "invalid type: integer `5`, expected variant identifier", 2},
    {R"([{"role":null},7])", "invalid type: map, expected variant identifier", 1},
    {R"(["everyone",1])", "invalid type: integer `1`, expected unit variant OverrideTarget::Everyone", 13},
    {R"("role")", "invalid type: string \"role\", expected adjacently tagged enum OverrideTarget", 6},
};

TEST(JsonRecord, TaggedEnumErrors) { expect_cases<Target>(kTargetCases); }

// The ciphertext's base64 is decoded even when data comes before kind. The decoder's message then
// takes the end of the text as its place, unless another member follows, as with "Invalid padding"
// at column 36, just after "QQ".
TEST(JsonRecord, TaggedContentWithItsOwnForm) {
    const Body cipher = Cipher{{0x41, 0x42}};
    EXPECT_EQ(to_json(cipher), R"({"kind":"mls_ciphertext","data":"QUI="})");
    EXPECT_EQ(to_json(Body{Plain{"hi"}}), R"({"kind":"plaintext","data":"hi"})");
    auto back = read_json<Body>(R"({"data":"QUI=","kind":"mls_ciphertext"})");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(std::get<Cipher>(*back).data, (std::vector<std::uint8_t>{0x41, 0x42}));

    const Case cases[] = {
        {R"({"kind":{"plaintext":null},"data":"hi"})", ""},
        {R"(["plaintext","hi"])", ""},
        {R"({"kind":"html","data":"x"})", "unknown variant `html`, expected `plaintext` or `mls_ciphertext`", 14},
        {R"({"kind":"plaintext","data":5})", "invalid type: integer `5`, expected a string", 28},
        {R"({"kind":"plaintext"})", "missing field `data`"},
        {R"({"data":"QR==","kind":"mls_ciphertext"})", "Invalid last symbol 82, offset 1."},
        {R"({"kind":"mls_ciphertext","data":"QQ"})", "Invalid padding"},
        {R"({"kind":"mls_ciphertext","data":"QQ","x":1})", "Invalid padding", 36},
    };
    expect_cases<Body>(cases);
}

// ---------------------------------------------------------------- array forms, defaults, custom errors

TEST(JsonRecord, ArrayFormCountsTheMissingFieldNotTheElements) {
    // A short array reports how many fields come before the first required one it lacks. ["ban",1]
    // gives 3 because reason may take its default but created_ms may not. ["ban"] gives 1 for the
    // missing user.
    const Case cases[] = {
        {R"(["kick",1,null,5])", ""},
        {R"(["kick",1,"r",5])", ""},
        {R"({"action":"ban","user":1,"created_ms":5})", ""},
        {R"({"action":{"unban":null},"user":1,"created_ms":5})", ""},
        // The reason has a default and may be cut off, but the time after it may not.
        {R"(["ban",1])", "invalid length 3, expected struct ModerationEntry with 4 elements"},
        {R"(["ban",1,null])", "invalid length 3, expected struct ModerationEntry with 4 elements"},
        {R"(["ban"])", "invalid length 1, expected struct ModerationEntry with 4 elements"},
        {R"(["Kick",1,null,5])", "unknown variant `Kick`, expected one of `kick`, `disconnect`, `ban`, `unban`", 7},
        {R"(["ban",1,null,5,6])", "trailing characters", 17},
        {R"({"action":"ban","user":1})", "missing field `created_ms`"},
    };
    expect_cases<Entry>(cases);
    // With one field the message uses the singular "element".
    expect_cases<One>(std::array<Case, 2>{{
        {"[]", "invalid length 0, expected struct One with 1 element"},
        {"[1,2]", "trailing characters", 4},
    }});
    // reason is left out while empty and written between user and created_ms once set.
    Entry entry{Action::unban, 2, std::nullopt, 9};
    EXPECT_EQ(to_json(entry), R"({"action":"unban","user":2,"created_ms":9})");
    entry.reason = "spam";
    EXPECT_EQ(to_json(entry), R"({"action":"unban","user":2,"reason":"spam","created_ms":9})");
}

// A stored record names every field without a stated default; a request may stop before its
// optional fields, which are then absent, but never before a required one.
TEST(JsonRecord, RequestArraysMayEndBeforeTheirOptionalFields) {
    struct OriginCase {
        std::string_view json;
        std::string_view stored;   // empty: reads fine
        std::string_view request;  // empty: reads fine
    };
    // A stored read counts only fields with a stated default as optional, so [1,null] fails at
    // length 2 there. A request read lets Patch's optional fields be cut off, so only the empty
    // array, which lacks id, fails both ways.
    const OriginCase patches[] = {
        {R"([1,"a",2])", "", ""},
        {R"([1,null])", "invalid length 2, expected struct Patch with 3 elements", ""},
        {R"([1])", "invalid length 1, expected struct Patch with 3 elements", ""},
        {R"([])", "invalid length 0, expected struct Patch with 3 elements",
         "invalid length 0, expected struct Patch with 3 elements"},
    };
    for (const auto& c : patches) {
        SCOPED_TRACE(c.json);
        auto stored = read_json<Patch>(c.json);
        auto request = read_request_json<Patch>(c.json);
        EXPECT_EQ(stored ? std::string{} : stored.error().message, c.stored);
        EXPECT_EQ(request ? std::string{} : request.error().message, c.request);
    }
    auto cut = read_request_json<Patch>(R"([7,"a"])");
    ASSERT_TRUE(cut) << cut.error().text();
    EXPECT_EQ(cut->id, 7u);
    EXPECT_EQ(cut->name, "a");
    EXPECT_EQ(cut->before, std::nullopt);
    // A required field after a cut-off optional one is named by its own position.
    auto channel = read_request_json<Channel>("[1]");
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().message, "invalid length 2, expected struct Channel with 3 elements");
    // Stored, category has no default, so the count stops at 1. As a request, category may be cut
    // off but overrides may not, so the count is 2.
    auto stored_channel = read_json<Channel>("[1]");
    ASSERT_FALSE(stored_channel);
    EXPECT_EQ(stored_channel.error().message, "invalid length 1, expected struct Channel with 3 elements");
}

TEST(JsonRecord, CustomErrorsAndEnumKeyedMaps) {
    // read_color's own message gets a place like any other. It lands after the closing brace when
    // the object ends there, even with a blank behind it (column 20). It lands just after the
    // value when a comma follows (column 17). Escaped text reaches the message decoded, and an
    // unknown sound key fails right after the key (column 29).
    const Case cases[] = {
        {R"({})", ""},
        {R"({"color":null})", ""},
        {R"({"color":"ff00ab"})", "ungültige Farbe ff00ab, erwartet #rrggbb"},
        {R"({"color":"#ff00a","sounds":{}})", "ungültige Farbe #ff00a, erwartet #rrggbb", 17},
        {R"({"color":"#ff00abc"} )", "ungültige Farbe #ff00abc, erwartet #rrggbb", 20},
        {R"({"color":"\u00e9"})", "ungültige Farbe \xc3\xa9, erwartet #rrggbb"},
        {R"({"sounds":{"mention":1,"join":2}})", "unknown variant `join`, expected one of `voice_join`, `voice_leave`, `mention`", 29},
        {R"({"sounds":{"mention":"1"}})", "invalid type: string \"1\", expected u64", 24},
    };
    expect_cases<Settings>(cases);

    // A repeated map key keeps its last value (mention 4), and keys are written in enum order, not
    // text order. The color is written back in lowercase.
    auto read = read_json<Settings>(R"({"color":"#FF00AB","sounds":{"mention":3,"voice_join":1,"mention":4}})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(to_json(*read), R"({"sounds":{"voice_join":1,"mention":4},"color":"#ff00ab"})");
}

// Cut and damaged texts must end in an error or a record that round-trips, never in a crash or a
// read past the end (the sanitizers watch this).
TEST(JsonRecord, DamagedTextsFailCleanly) {
    const std::string valid =
        R"({"id":3,"category":7,"overrides":[{"target":{"id":9,"type":"role"},"allow":1,"deny":2},)"
        R"([["everyone",null],0,4]],"name":"a\u00e9\n","kind":{"voice":null},"position":2,"x":[1.5e3,"\ud83d\ude00"]})";
    ASSERT_TRUE(read_json<ChannelInfo>(valid));
    // The replacement bytes are JSON punctuation, number characters, a blank, a control byte, a
    // byte that starts a two-byte UTF-8 sequence and one never valid in UTF-8.
    const std::string_view replacements = "\"\\{}[],:0-e.n \x01\xc3\xff";
    for (std::size_t cut = 0; cut <= valid.size(); ++cut) {
        // Every prefix is tried, the full text included; a replacement is tried only where a byte
        // exists to replace.
        std::vector<std::string> texts{valid.substr(0, cut)};
        for (const char c : replacements) {
            if (cut < valid.size()) texts.push_back(valid.substr(0, cut) + c + valid.substr(cut + 1));
        }
        for (const auto& text : texts) {
            auto read = read_json<ChannelInfo>(text);
            if (!read) {
                EXPECT_FALSE(read.error().message.empty());
                EXPECT_EQ(read.error().line, 1u);
                EXPECT_LE(read.error().column, text.size());
                continue;
            }
            const std::string written = to_json(*read);
            auto again = read_json<ChannelInfo>(written);
            ASSERT_TRUE(again) << again.error().text();
            EXPECT_EQ(to_json(*again), written);
        }
    }
}

}  // namespace
}  // namespace corvane::json
