/*
 * Unit tests for the API layer's small helpers, each driven by a table of inputs and expected
 * results: parsing a numeric path segment, reading a JSON request body, recognizing a JSON content
 * type, matching routes, and turning errors into status codes, bodies and log lines. Every table
 * loop wraps its checks in SCOPED_TRACE, so a failing row names its input. The logging test relies
 * on testing::LogCapture collecting what is logged while it is alive, optionally through a filter
 * string.
 */
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "core/src/forms/structure_json.hpp"
#include "server/src/api/mod.hpp"
#include "server/src/base/error.hpp"
#include "server/src/base/log_text.hpp"
#include "server/tests/log_capture.hpp"

namespace corvane::server {
namespace {

// One row: a path segment and the id parse_path_id must return for it, or nullopt when the segment
// must be refused.
struct PathIdCase {
    std::string_view segment;
    std::optional<std::uint64_t> id;
};
// The rows accept an optional single leading plus followed by decimal digits, leading zeros
// included, up to 18446744073709551615, the largest uint64. The next value and any longer one are
// refused rather than wrapped, as are empty text, a sign alone, a minus, blanks, letters and
// exponent notation.
constexpr PathIdCase kPathIdCases[] = {
    {"1", 1},
    {"+17", 17},
    {"0017", 17},
    {"0", 0},
    {"18446744073709551615", 18446744073709551615u},
    {"18446744073709551616", std::nullopt},  // one past must not wrap to 0
    {"99999999999999999999", std::nullopt},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"++1", std::nullopt},
    {"-1", std::nullopt},
    {"12a", std::nullopt},
    {" 7", std::nullopt},
    {"7 ", std::nullopt},
    {"1e3", std::nullopt},
};

TEST(PathId, AcceptsOnlyDecimalU64) {
    for (const auto& c : kPathIdCases) {
        SCOPED_TRACE(c.segment);
        EXPECT_EQ(api::parse_path_id(c.segment), c.id);
    }
}

// read_json reports two kinds of failure: kSyntax when the text is not well-formed JSON, and kData
// when it parses but does not fit core::Category. Both carry status 400 and invalid_input, and the
// reader's own description must follow the prefix.
TEST(JsonBody, TellsSyntaxFromShapeFailures) {
    constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
    constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";
    // The row with a quoted id and a cut-off end expects kData, so the reader reports the type
    // mismatch at "id" before it reaches the truncated end.
    const std::pair<std::string_view, std::string_view> failures[] = {
        {"", kSyntax},
        {"{", kSyntax},
        {R"({"id":1,"name":"a","position":0} x)", kSyntax},  // trailing characters
        {R"({"id":1,"name":"a",)", kSyntax},                 // cut off
        {"\"\xff\"", kSyntax},                              // not UTF-8
        {R"({"name":"a","position":0})", kData},              // missing field
        {R"({"id":"7","name":"a","position":0})", kData},     // wrong type
        {R"({"id":"7","name":"a",)", kData},                  // the shape fails before the syntax
        {"[]", kData},
    };
    for (const auto& [body, prefix] : failures) {
        SCOPED_TRACE(body);
        auto read = api::read_json<core::Category>(body);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().status, 400);
        EXPECT_EQ(read.error().code, ErrorCode::invalid_input);
        EXPECT_TRUE(read.error().message.starts_with(prefix)) << read.error().message;
        EXPECT_GT(read.error().message.size(), prefix.size()) << "the reader's description follows";
    }
    // Unknown fields are ignored, so "unknown":true does not make the read fail.
    auto read = api::read_json<core::Category>(R"({"id":3,"name":"Text","position":1,"unknown":true})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "Text");
}

// Matching ignores case and any parameters after ";". A subtype ending in "+json" counts only with
// something before the plus. Other top-level types, a longer subtype such as "jsonx", and empty or
// bare values are refused.
TEST(JsonContentType, NamesApplicationJsonOrAJsonSuffix) {
    const std::pair<std::string_view, bool> cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/problem+json", true},
        {"application/jsonx", false},
        {"application/+json", false},
        {"text/json", false},
        {"text/plain", false},
        {"application/x-www-form-urlencoded", false},
        {"", false},
        {"json", false},
    };
    for (const auto& [value, json] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(api::is_json_content_type(value), json);
    }
}

// "/a/lit/b" resolves to "/a/lit/{y}" even though "/a/{x}/b" also fits, because the literal "lit"
// wins at the second segment before the third is compared.
TEST(Router, PrefersLiteralsSegmentBySegment) {
    auto ok = [](AppState&, api::Frame&) { return api::Reply{api::Answer::no_content()}; };
    api::Router router;
    router.add({.method = api::Verb::get, .pattern = "/a/{x}/b", .handler = ok});
    router.add({.method = api::Verb::get, .pattern = "/a/lit/{y}", .handler = ok});
    router.add({.method = api::Verb::get, .pattern = "/a/lit/c", .handler = ok});
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a/lit/c", "/a/lit/c"},
        {"/a/lit/b", "/a/lit/{y}"},  // the literal second segment decides before the third
        {"/a/other/b", "/a/{x}/b"},
    };
    for (const auto& [path, pattern] : cases) {
        SCOPED_TRACE(path);
        auto match = router.find(api::Verb::get, path);
        ASSERT_TRUE(match);
        EXPECT_EQ(match->pattern, pattern);
        EXPECT_NE(match->route, nullptr);
    }
    // A path registered only for another verb still yields a match, but with a null route, so
    // callers can tell a wrong method from an unknown path.
    auto wrong_method = router.find(api::Verb::post, "/a/lit/c");
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->route, nullptr);
    // Too few segments and an empty segment both yield no match at all.
    EXPECT_FALSE(router.find(api::Verb::get, "/a/lit"));
    EXPECT_FALSE(router.find(api::Verb::get, "/a//b")) << "an empty segment names no parameter";
}

// Each core error kind maps to a status and a JSON code name, and from_core passes the core
// message through unchanged.
TEST(ApiError, CoreErrorsMapByKind) {
    using core::CoreError;
    struct Case {
        CoreError error;
        std::uint16_t status;
        std::string_view code;
    };
    const Case cases[] = {
        {CoreError::not_member(), 403, "forbidden"},
        {CoreError::unknown_channel(7), 404, "not_found"},
        {CoreError::role_already_assigned(), 409, "conflict"},
        {CoreError::too_many_emojis(), 409, "emoji_limit_reached"},
        {CoreError::not_voice_channel(3), 400, "invalid_input"},
        {CoreError::not_in_voice(3), 409, "conflict"},
        {CoreError::already_in_channel(3), 409, "conflict"},
        {CoreError::not_banned(3), 404, "not_found"},
        {CoreError::bot_in_conversation(3), 403, "forbidden"},
        {CoreError::stale_epoch(2), 409, "conflict"},
        {CoreError::moderation(core::ModerationError::target_is_owner), 403, "forbidden"},
        {CoreError::invalid_profile(core::ProfileError::about_too_long), 400, "invalid_input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        auto error = ApiError::from_core(c.error);
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(json_name(error.code), c.code);
        EXPECT_EQ(error.message, c.error.message());
        // The model keeps its own table of the same mapping; both must agree.
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.status(), c.status);
    }
    // The message reaches the client exactly as core produced it, here German text that includes
    // the channel id.
    EXPECT_EQ(ApiError::from_core(CoreError::unknown_channel(7)).message, "Kanal 7 existiert nicht");
}

// error_body serializes only code and message, escaping quotes and newlines as JSON. into_response
// gives storage_full the status 507, the JSON content type and no extra headers.
TEST(ApiError, BodyHoldsCodeAndMessageOnly) {
    EXPECT_EQ(error_body(ErrorCode::not_found, "Kanal 7 existiert nicht"),
              R"({"code":"not_found","message":"Kanal 7 existiert nicht"})");
    EXPECT_EQ(error_body(ErrorCode::invalid_input, "a \"quote\"\nand a line"),
              R"({"code":"invalid_input","message":"a \"quote\"\nand a line"})");
    auto answer = ApiError::of(ErrorCode::storage_full, "voll").into_response();
    EXPECT_EQ(answer.status, 507);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_TRUE(answer.headers.empty());
}

// into_response logs one line per error at target corvane_server::error: warning for 500 and 507,
// debug for the client-side statuses 429, 413 and 404. Each line holds the status, its reason
// phrase, the code's name and the message.
TEST(ApiError, LogsWarningsForServerFaultsOnly) {
    struct Case {
        ErrorCode code;
        std::string_view line;
    };
    const Case cases[] = {
        {ErrorCode::internal, "warning corvane_server::error: Antwort 500 Internal Server Error: Internal: x"},
        {ErrorCode::storage_full, "warning corvane_server::error: Antwort 507 Insufficient Storage: StorageFull: x"},
        {ErrorCode::rate_limited, "debug corvane_server::error: Antwort 429 Too Many Requests: RateLimited: x"},
        {ErrorCode::file_too_large, "debug corvane_server::error: Antwort 413 Payload Too Large: FileTooLarge: x"},
        {ErrorCode::not_found, "debug corvane_server::error: Antwort 404 Not Found: NotFound: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testing::LogCapture capture;
        (void)ApiError::of(c.code, "x").into_response();
        EXPECT_EQ(capture.text(), std::string{c.line} + "\n");
    }
    {
        // With the filter "corvane_server=info" the debug line is dropped, so nothing is captured.
        testing::LogCapture quiet{"corvane_server=info"};
        (void)ApiError::of(ErrorCode::not_found, "x").into_response();
        EXPECT_EQ(quiet.text(), "");
    }
    // A message quoting client input cannot start a forged log line.
    testing::LogCapture capture;
    (void)ApiError::invalid_input("bad\nwarning corvane_server: forged\x1b[2J").into_response();
    // The newline and the escape character in the message are written as the escapes \n and \x1b,
    // which keeps the whole entry on one line.
    EXPECT_EQ(capture.text(),
              "debug corvane_server::error: Antwort 400 Bad Request: InvalidInput: "
              "bad\\nwarning corvane_server: forged\\x1b[2J\n");
    // A status without a known reason phrase gets this placeholder text.
    EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace corvane::server
