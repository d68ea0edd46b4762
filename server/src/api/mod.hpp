#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "core/src/ids.hpp"
#include "core/src/json/json.hpp"
#include "core/src/result.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/base/error.hpp"
#include "server/src/base/join.hpp"
#include "server/src/net/http_types.hpp"

namespace corvane::server {
class AppState;
}

// The request frame every API request passes: routing, sign-in, path id and body, then the
// handler; and the one JSON error answer when any of them fails.
namespace corvane::server::api {

using Answer = net::Answer;
using Reply = core::Result<Answer, ApiError>;
using Verb = boost::beast::http::verb;

inline constexpr std::size_t kMaxJsonBodyBytes = 2 * 1024 * 1024;

// Who must be signed in. `session` also keeps the token's digest (the account routes need it).
enum class Auth : std::uint8_t { none, user, session };
// `id`: the route's single path parameter must be a decimal u64 (it lands in Frame::id).
enum class Path : std::uint8_t { none, id };
// `json` checks the Content-Type and reads at most kMaxJsonBodyBytes; `raw` reads up to the
// route's body_limit without looking at the type (uploads).
enum class Body : std::uint8_t { none, json, raw };

// What the frame extracted before the handler runs. Views point into the request, which stays
// alive until the answer is written.
struct Frame {
    std::string_view method;  // as sent
    std::string_view path;    // without the query
    std::string_view query;   // after '?', empty when none
    net::Headers headers;
    std::vector<std::pair<std::string_view, std::string>> params;  // pattern name, decoded value
    ClientAddr peer;           // the TCP peer; see client_addr() for the one behind proxies
    core::UserId user = 0;     // Auth::user and Auth::session
    Digest session_digest{};   // Auth::session
    std::uint64_t id = 0;      // Path::id
    std::string body;          // Body::json and Body::raw

    std::optional<std::string_view> param(std::string_view name) const;
};

using SyncHandler = std::function<Reply(AppState&, Frame&)>;
// For handlers that wait (blocking work, file I/O). Coroutine parameters are values: a reference
// could dangle after the first co_await.
using AsyncHandler = std::function<boost::asio::awaitable<Reply>(std::shared_ptr<AppState>, Frame)>;

// A raw body's own budget and answers, for routes whose limit is a setting that may change
// (uploads): the limit is read per request before a byte of the body, and a body past it or
// broken off gets the route's answer instead of the frame's. Unset members keep the frame's way.
struct RawBody {
    std::function<std::uint64_t(AppState&)> limit;
    std::function<ApiError(std::uint64_t limit)> too_large;
    std::function<ApiError(std::string_view failure)> failed;
};

struct Route {
    Verb method = Verb::get;
    std::string pattern;  // "/roles/{id}"; a literal segment wins over a parameter
    Auth auth = Auth::none;
    Path path = Path::none;
    Body body = Body::none;
    std::size_t body_limit = kMaxJsonBodyBytes;
    std::variant<SyncHandler, AsyncHandler> handler;
    RawBody raw = {};  // Body::raw only
};

// Path patterns with their method handlers. Matching prefers, segment by segment from the left,
// a literal over a parameter. A parameter that is not UTF-8 once percent-decoded never reaches a
// handler that reads text: the match then names a stand-in with the route's sign-in and no body,
// which answers 400 kUnreadablePathMessage. Routes with Path::id keep their own refusal.
class Router {
public:
    struct Match {
        const Route* route = nullptr;         // null: no method handler for this path (405)
        std::string_view pattern;             // the matched pattern with any nesting prefix
        std::vector<std::pair<std::string_view, std::string>> params;
    };

    void add(Route route);
    // Mounts every route of `inner` under `prefix` (e.g. "/api/v1").
    void nest(std::string_view prefix, const Router& inner);
    // No value: no pattern matches the path (404).
    std::optional<Match> find(Verb method, std::string_view path) const;
    std::size_t size() const { return routes_.size(); }

private:
    struct Segment {
        std::string text;  // literal text, or the parameter's name
        bool param = false;
    };
    struct Entry {
        std::string pattern;
        std::vector<Segment> segments;
        std::vector<Route> methods;
        std::vector<Route> unreadable;  // per method, the stand-in for a parameter that is no text
    };
    std::vector<Entry> entries_;
    std::vector<Route> routes_;  // every route as added, for nesting
};

// The API under /api/v1 (patterns without the prefix).
Router router();

// The decimal id of a path segment: an optional leading "+" before at least one digit, digits
// only (leading zeros fine), at most 18446744073709551615.
std::optional<std::uint64_t> parse_path_id(std::string_view text);
// Whether a Content-Type names JSON: application/json or application/<x>+json, parameters allowed.
bool is_json_content_type(std::string_view value);

// The answer to a path whose parameter is no text.
inline constexpr std::string_view kUnreadablePathMessage = "ungültiger Pfad";

// The messages of a body that is no JSON for the handler's record.
inline constexpr std::string_view kContentTypeMessage = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferPrefix = "Failed to buffer the request body";
inline constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON";
inline constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type";

// How a JSON reader refused a text: not JSON at all, or JSON of the wrong shape.
struct JsonReadError {
    enum class Kind : std::uint8_t { syntax, data };
    Kind kind = Kind::syntax;
    std::string description;
};

// The handler's record from the body, through the given reader; failures answer 400 with the
// matching prefix and the reader's description.
template <class T, class Reader>
core::Result<T, ApiError> read_json_with(std::string_view body, Reader&& reader) {
    core::Result<T, JsonReadError> parsed = reader(body);
    if (parsed) return std::move(parsed.value());
    const auto& failure = parsed.error();
    const auto prefix = failure.kind == JsonReadError::Kind::syntax ? kSyntaxPrefix : kDataPrefix;
    return core::Err{ApiError::invalid_input(std::string{prefix} + ": " + failure.description)};
}

// Whether a reader's failure lies in the JSON text itself (not well-formed JSON) rather than
// in the record's shape. The reader stops at its first failure, so the kind of that failure
// decides.
bool is_syntax_failure(std::string_view body, const json::ReadError& failure);

// The handler's record from a JSON body (read it first, before any other work of the handler).
template <class T>
core::Result<T, ApiError> read_json(std::string_view body) {
    return read_json_with<T>(body, [](std::string_view text) -> core::Result<T, JsonReadError> {
        auto read = json::read_request_json<T>(text);
        if (read) return std::move(read.value());
        const auto kind = is_syntax_failure(text, read.error()) ? JsonReadError::Kind::syntax : JsonReadError::Kind::data;
        return core::Err{JsonReadError{kind, read.error().text()}};
    });
}

// The client behind trusted proxies (x-forwarded-for), else the TCP peer.
ClientAddr client_addr(const AppState& state, const Frame& frame);

// GET /state: the caller's view of the community.
Reply get_state(AppState& state, Frame& frame);

// The answer of GET /health.
Answer health();

}  // namespace corvane::server::api
