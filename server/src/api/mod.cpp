#include "server/src/api/mod.hpp"

#include <algorithm>
#include <limits>

#include "core/src/forms/community_json.hpp"
#include "core/src/utf8.hpp"
#include "core/src/view.hpp"
#include "server/src/api/account.hpp"
#include "server/src/api/auth.hpp"
#include "server/src/api/bots.hpp"
#include "server/src/api/channels.hpp"
#include "server/src/api/conversations.hpp"
#include "server/src/api/devices.hpp"
#include "server/src/api/emojis.hpp"
#include "server/src/api/files.hpp"
#include "server/src/api/invites.hpp"
#include "server/src/api/members.hpp"
#include "server/src/api/messages.hpp"
#include "server/src/api/profile.hpp"
#include "server/src/api/roles.hpp"
#include "server/src/api/server.hpp"
#include "server/src/api/voice_moderation.hpp"
#include "server/src/base/version.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api {
namespace {

// Splits after a leading '/' and keeps empty segments: "/a/b" gives {"a","b"}, "/" gives {""}, and
// "/a/" gives {"a",""}. A path not starting with '/' gives no segments at all. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        // substr with npos takes the rest of the text, so the last segment is pushed before the
        // loop breaks.
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Returns the value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes become their bytes; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The test needs two more characters after the '%': for "%4" at the end, i + 2 equals the
        // size and the '%' is copied as it is. Decoding runs on segments that were already split,
        // so "%2F" yields a '/' inside a parameter without adding a segment.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// What a route answers in place of its handler when a path parameter is no text. It keeps the
// route's sign-in, which runs before any path reader, and reads no body.
Route unreadable_stand_in(const Route& route) {
    // Only method, pattern and auth are copied; the refusal ignores the frame entirely.
    Route stand_in;
    stand_in.method = route.method;
    stand_in.pattern = route.pattern;
    stand_in.auth = route.auth;
    stand_in.handler = SyncHandler{[](AppState&, Frame&) -> Reply {
        return core::Err{ApiError::invalid_input(std::string{kUnreadablePathMessage})};
    }};
    return stand_in;
}

// Only spaces and tabs are stripped, from both ends.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return net::header_name_equals(a, b); }

}  // namespace

// This is a linear search, and the first entry with the name wins. The view points into the
// frame's own string, so it lives only as long as the frame.
std::optional<std::string_view> Frame::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return std::string_view{value};
    }
    return std::nullopt;
}

// routes_ keeps every route as added, so nest can copy it, while entries_ groups routes by exact
// pattern text with segments split once. Patterns differing only in parameter names, such as
// "/a/{id}" and "/a/{x}", make two entries.
void Router::add(Route route) {
    routes_.push_back(route);
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pattern == route.pattern; });
    if (entry == entries_.end()) {
        Entry fresh;
        fresh.pattern = route.pattern;
        for (auto segment : split_path(route.pattern)) {
            // A segment is a parameter only when wrapped in braces: "{id}" gives a parameter named
            // "id", and anything else must match literally.
            const bool param = segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
            fresh.segments.push_back(
                Segment{std::string{param ? segment.substr(1, segment.size() - 2) : segment}, param});
        }
        entries_.push_back(std::move(fresh));
        entry = std::prev(entries_.end());
    }
    entry->unreadable.push_back(unreadable_stand_in(route));
    entry->methods.push_back(std::move(route));
}

void Router::nest(std::string_view prefix, const Router& inner) {
    for (auto route : inner.routes_) {
        route.pattern = std::string{prefix} + route.pattern;
        add(std::move(route));
    }
}

std::optional<Router::Match> Router::find(Verb method, std::string_view path) const {
    const auto segments = split_path(path);
    const Entry* best = nullptr;
    for (const auto& entry : entries_) {
        // Only patterns with as many segments as the path can match, so "/members/{id}/voice" and
        // "/members/{id}/voice/channel" never compete.
        if (entry.segments.size() != segments.size()) continue;
        bool matches = true;
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            // A parameter takes any non-empty segment, so the empty last segment of "/files/"
            // matches no "/files/{id}". A literal must be equal byte for byte, before any
            // decoding.
            matches = entry.segments[i].param ? !segments[i].empty() : entry.segments[i].text == segments[i];
        }
        if (!matches) continue;
        if (best) {
            // The first segment where the two differ in kind decides: the literal wins.
            for (std::size_t i = 0; i < segments.size(); ++i) {
                // For "/files/usage", both "/files/usage" and "/files/{id}" match. At the second
                // segment the kept entry is a parameter and the new one a literal, so the literal
                // replaces it. When no segment differs in kind, the entry added first stays.
                if (best->segments[i].param != entry.segments[i].param) {
                    if (best->segments[i].param) best = &entry;
                    break;
                }
            }
        } else {
            best = &entry;
        }
    }
    // When no pattern fits the path, the caller gets no match, whatever the method.
    if (!best) return std::nullopt;
    Match match;
    match.pattern = best->pattern;
    // Decoding happens only now, on the chosen entry's parameters, and their names come from the
    // pattern.
    bool readable = true;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!best->segments[i].param) continue;
        auto decoded = percent_decode(segments[i]);
        // Once one parameter fails UTF-8, readable stays false, but every parameter is still
        // decoded and recorded.
        readable = readable && core::utf8::is_valid(decoded);
        match.params.emplace_back(best->segments[i].text, std::move(decoded));
    }
    // The first route with the requested method is taken. With none, route is not set here, and
    // the match carries only the pattern and parameters.
    for (std::size_t i = 0; i < best->methods.size(); ++i) {
        const Route& route = best->methods[i];
        if (route.method != method) continue;
        match.route = readable || route.path == Path::id ? &route : &best->unreadable[i];
        break;
    }
    return match;
}

// Only decimal digits are accepted, after at most one leading '+'. Leading zeros pass ("007" is
// 7), while an empty text, a bare "+", a '-' or any other character gives none.
std::optional<std::uint64_t> parse_path_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The overflow is tested before multiplying. With 18446744073709551615, at the last digit
        // value is 1844674407370955161 and (kMax - 5) / 10 is that same number, so the digit
        // passes and value becomes the maximum. A final 6 instead gives a limit of
        // 1844674407370955160 and is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_json_content_type(std::string_view value) {
    // Parameters after ';' are dropped: "application/json; charset=utf-8" yields the essence
    // "application/json".
    auto essence = trim_blanks(value.substr(0, value.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = essence.substr(0, slash);
    auto subtype = essence.substr(slash + 1);
    // Type and subtype are compared without regard to case. Blanks around the slash are not
    // trimmed, so "application / json" fails.
    if (!equals_ignoring_case(type, "application")) return false;
    if (equals_ignoring_case(subtype, "json")) return true;
    // A "+json" suffix also counts: "application/vnd.api+json" passes, but "application/+json" is
    // refused because its subtype is only five characters.
    return subtype.size() > 5 && equals_ignoring_case(subtype.substr(subtype.size() - 5), "+json");
}

bool is_syntax_failure(std::string_view /*body*/, const json::ReadError& failure) {
    // A document that is not well-formed JSON fails with one of the reader's syntax texts;
    // everything else (types, ranges, fields, variants, a record's own checks) is a
    // document that does not fit the record.
    static constexpr std::string_view kSyntaxTexts[] = {
        "invalid escape",
        "invalid number",
        "number out of range",
        "invalid unicode code point",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "key must be a string",
        "invalid value: expected key to be a number in quotes",
        "lone leading surrogate in hex escape",
        "trailing comma",
        "trailing characters",
        "unexpected end of hex escape",
        "recursion limit exceeded",
    };
    // The failure is classed by the reader's message text alone. A "EOF while parsing " or
    // "expected " prefix, or an exact match from the list, means a syntax failure.
    const std::string_view message = failure.message;
    if (message.starts_with("EOF while parsing ") || message.starts_with("expected ")) return true;
    for (auto text : kSyntaxTexts) {
        if (message == text) return true;
    }
    return false;
}

ClientAddr client_addr(const AppState& state, const Frame& frame) {
    // Which address counts as the client is left to resolve_client_addr, given the state's
    // trusted_proxies and the request headers.
    return resolve_client_addr(frame.peer, state.trusted_proxies, frame.headers);
}

Answer health() {
    std::string body;
    body.reserve(128);
    // The body is built by hand with kVersion spliced in, and the protocol version is fixed at 1
    // here.
    body += R"({"status":"ok","version":")";
    body += kVersion;
    body += R"(","protocol_version":1})";
    return Answer::json(std::move(body));
}

Reply get_state(AppState& state, Frame& frame) {
    core::CommunityView view;
    {
        // Only the copy is made under the lock; every commit waits for it.
        std::scoped_lock lock{state.community_mutex};
        // The view is built for this caller, from the community as it stands under the lock.
        view = core::view_for(state.community, frame.user);
    }
    std::string body;
    // 128 is only a starting size; the writer grows the string as the view needs.
    body.reserve(128);
    json::Writer w{body};
    // The same writer as the gateway's ready and resync snapshot, so the two never drift apart.
    core::serialize_view(w, view);
    return Answer::json(std::move(body));
}

Router router() {
    Router api;
    // Each route names its method and pattern; auth, path and body take Route's defaults wherever
    // they are left out.
    api.add({.method = Verb::get, .pattern = "/state", .auth = Auth::user, .handler = get_state});
    // Accounts, sign-in and bots.
    api.add({.method = Verb::post, .pattern = "/setup/check", .body = Body::json, .handler = auth::setup_check});
    api.add({.method = Verb::post, .pattern = "/auth/register", .body = Body::json, .handler = auth::register_account});
    api.add({.method = Verb::post, .pattern = "/auth/login", .body = Body::json, .handler = auth::login});
    api.add({.method = Verb::post, .pattern = "/auth/logout", .handler = auth::logout});
    api.add({.method = Verb::get, .pattern = "/users/@me/sessions", .auth = Auth::session,
             .handler = account::list_sessions});
    api.add({.method = Verb::delete_, .pattern = "/users/@me/sessions/{id}", .auth = Auth::user, .path = Path::id,
             .handler = account::delete_session});
    api.add({.method = Verb::put, .pattern = "/users/@me/password", .auth = Auth::session, .body = Body::json,
             .handler = account::change_password});
    api.add({.method = Verb::delete_, .pattern = "/users/@me", .auth = Auth::user, .body = Body::json,
             .handler = account::delete_account});
    api.add({.method = Verb::post, .pattern = "/bots", .auth = Auth::user, .body = Body::json,
             .handler = bots::create_bot});
    api.add({.method = Verb::get, .pattern = "/bots", .auth = Auth::user, .handler = bots::list_bots});
    api.add({.method = Verb::delete_, .pattern = "/bots/{id}", .auth = Auth::user, .path = Path::id,
             .handler = bots::delete_bot});
    // Invitations, instance information, kicks, bans and the moderation log.
    api.add({.method = Verb::post, .pattern = "/invites", .auth = Auth::user, .body = Body::json,
             .handler = invites::create_invite});
    api.add({.method = Verb::get, .pattern = "/invites", .auth = Auth::user, .handler = invites::list_invites});
    api.add({.method = Verb::delete_, .pattern = "/invites/{id}", .auth = Auth::user, .path = Path::id,
             .handler = invites::revoke_invite});
    api.add({.method = Verb::get, .pattern = "/instance", .handler = invites::instance_info});
    api.add({.method = Verb::delete_, .pattern = "/members/{id}", .auth = Auth::user, .path = Path::id,
             .handler = members::remove_member});
    api.add({.method = Verb::post, .pattern = "/members/{id}/kick", .auth = Auth::user, .path = Path::id,
             .body = Body::json, .handler = members::kick_member});
    api.add({.method = Verb::get, .pattern = "/bans", .auth = Auth::user, .handler = members::list_bans});
    api.add({.method = Verb::put, .pattern = "/bans/{id}", .auth = Auth::user, .path = Path::id, .body = Body::json,
             .handler = members::ban_member});
    api.add({.method = Verb::delete_, .pattern = "/bans/{id}", .auth = Auth::user, .path = Path::id,
             .handler = members::unban_member});
    api.add({.method = Verb::get, .pattern = "/moderation-log", .auth = Auth::user,
             .handler = members::moderation_log});
    // Messages, reactions, encryption devices and conversations.
    api.add({.method = Verb::post, .pattern = "/channels/{id}/messages", .auth = Auth::user, .path = Path::id,
             .body = Body::json, .handler = messages::send_message});
    api.add({.method = Verb::get, .pattern = "/channels/{id}/messages", .auth = Auth::user, .path = Path::id,
             .handler = messages::list_messages});
    api.add({.method = Verb::put, .pattern = "/channels/{id}/messages/{message}/reactions/{emoji}",
             .auth = Auth::user, .handler = messages::add_reaction});
    api.add({.method = Verb::delete_, .pattern = "/channels/{id}/messages/{message}/reactions/{emoji}",
             .auth = Auth::user, .handler = messages::remove_reaction});
    api.add({.method = Verb::post, .pattern = "/devices", .auth = Auth::user, .body = Body::json,
             .handler = conversations::register_device});
    api.add({.method = Verb::get, .pattern = "/devices", .auth = Auth::user, .handler = conversations::list_devices});
    api.add({.method = Verb::post, .pattern = "/devices/{id}/key-packages", .auth = Auth::user, .path = Path::id,
             .body = Body::json, .handler = conversations::upload_key_packages});
    api.add({.method = Verb::get, .pattern = "/members/{id}/devices", .auth = Auth::user, .path = Path::id,
             .handler = conversations::list_member_devices});
    api.add({.method = Verb::post, .pattern = "/key-packages/claim", .auth = Auth::user, .body = Body::json,
             .handler = conversations::claim_key_packages});
    api.add({.method = Verb::post, .pattern = "/conversations", .auth = Auth::user, .body = Body::json,
             .handler = conversations::create_conversation});
    api.add({.method = Verb::post, .pattern = "/conversations/{id}/commits", .auth = Auth::user, .path = Path::id,
             .body = Body::json, .handler = conversations::post_commit});
    api.add({.method = Verb::get, .pattern = "/conversations/{id}/commits", .auth = Auth::user, .path = Path::id,
             .handler = conversations::list_commits});
    // The last segment "me" is a literal, and {id} is the conversation.
    api.add({.method = Verb::delete_, .pattern = "/conversations/{id}/members/me", .auth = Auth::user,
             .path = Path::id, .handler = conversations::leave_conversation});
    // Community structure: categories, channels, overrides, roles, settings, emojis.
    {
        // This local helper fixes Auth::user for the structure routes, while path and body are
        // given per route.
        const auto add = [&api](Verb method, std::string pattern, Path path, Body body, auto handler) {
            api.add({.method = method, .pattern = std::move(pattern), .auth = Auth::user, .path = path,
                     .body = body, .handler = handler});
        };
        add(Verb::post, "/categories", Path::none, Body::json, channels::create_category);
        add(Verb::patch, "/categories/{id}", Path::id, Body::json, channels::update_category);
        add(Verb::delete_, "/categories/{id}", Path::id, Body::none, channels::delete_category);
        add(Verb::post, "/categories/{id}/move", Path::id, Body::json, channels::move_category);
        add(Verb::put, "/categories/{id}/overrides", Path::id, Body::json, channels::set_category_overrides);
        add(Verb::post, "/channels", Path::none, Body::json, channels::create_channel);
        add(Verb::patch, "/channels/{id}", Path::id, Body::json, channels::update_channel);
        add(Verb::delete_, "/channels/{id}", Path::id, Body::none, channels::delete_channel);
        add(Verb::post, "/channels/{id}/move", Path::id, Body::json, channels::move_channel);
        add(Verb::put, "/channels/{id}/overrides", Path::id, Body::json, channels::set_channel_overrides);
        add(Verb::post, "/roles", Path::none, Body::json, roles::create_role);
        add(Verb::patch, "/roles/{id}", Path::id, Body::json, roles::update_role);
        add(Verb::delete_, "/roles/{id}", Path::id, Body::none, roles::delete_role);
        add(Verb::post, "/roles/{id}/move", Path::id, Body::json, roles::move_role);
        // Assigning and unassigning a role share this pattern and differ only in method, and both
        // read a JSON body.
        add(Verb::post, "/members/{id}/roles", Path::id, Body::json, roles::assign_role);
        add(Verb::delete_, "/members/{id}/roles", Path::id, Body::json, roles::unassign_role);
        add(Verb::patch, "/server", Path::none, Body::json, server::update_server);
        add(Verb::put, "/server/password", Path::none, Body::json, server::set_server_password);
        add(Verb::post, "/emojis", Path::none, Body::json, emojis::create_emoji);
        add(Verb::patch, "/emojis/{id}", Path::id, Body::json, emojis::update_emoji);
        add(Verb::delete_, "/emojis/{id}", Path::id, Body::none, emojis::delete_emoji);
    }
    // Own profile.
    api.add({.method = Verb::patch, .pattern = "/users/@me", .auth = Auth::user, .body = Body::json,
             .handler = account::update_profile});
    // Files. "/files/usage" is a literal and wins over "/files/{id}".
    api.add({.method = Verb::post, .pattern = "/files", .auth = Auth::user, .body = Body::raw,
             .handler = files::upload_file, .raw = files::upload_body()});
    api.add({.method = Verb::get, .pattern = "/files", .auth = Auth::user, .handler = files::list_files});
    // Registration order plays no part here: find prefers this literal over "/files/{id}"
    // whichever is added first.
    api.add({.method = Verb::get, .pattern = "/files/usage", .auth = Auth::user, .handler = files::storage_usage});
    api.add({.method = Verb::get, .pattern = "/files/{id}", .auth = Auth::user, .path = Path::id,
             .handler = files::download_file});
    api.add({.method = Verb::delete_, .pattern = "/files/{id}", .auth = Auth::user, .path = Path::id,
             .handler = files::delete_file});
    // Voice moderation.
    api.add({.method = Verb::post, .pattern = "/members/{id}/disconnect", .auth = Auth::user, .path = Path::id,
             .handler = members::disconnect_member});
    // This route and the one below differ in segment count, so find never weighs them against each
    // other.
    api.add({.method = Verb::put, .pattern = "/members/{id}/voice", .auth = Auth::user, .path = Path::id,
             .body = Body::json, .handler = members::moderate_voice});
    api.add({.method = Verb::put, .pattern = "/members/{id}/voice/channel", .auth = Auth::user, .path = Path::id,
             .body = Body::json, .handler = members::move_member});
    return api;
}

}  // namespace corvane::server::api
