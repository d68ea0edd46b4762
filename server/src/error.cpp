/*
 * Each ErrorCode is looked up in one constant table that gives its JSON name, its log name and its
 * HTTP status. json_name, log_name and status_of read that table. error_body turns a code and a
 * message into a JSON object. ApiError::into_response logs the error, then sends that body with
 * the error's status.
 */
#include "server/src/error.hpp"

#include <array>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "server/src/log.hpp"
#include "server/src/log_text.hpp"

namespace corvane::server {
namespace {

struct CodeInfo {
    std::string_view json;
    std::string_view log;
    std::uint16_t status;
};

// Row i describes the ErrorCode whose value is i, because info() indexes by the cast enum value,
// so the rows must follow the enum's order and the size must grow with it.
constexpr std::array<CodeInfo, 22> kCodes{{
    {"unauthorized", "Unauthorized", 401},
    {"forbidden", "Forbidden", 403},
    {"not_found", "NotFound", 404},
    {"conflict", "Conflict", 409},
    {"invalid_input", "InvalidInput", 400},
    {"rate_limited", "RateLimited", 429},
    {"registration_closed", "RegistrationClosed", 403},
    {"setup_token_required", "SetupTokenRequired", 403},
    {"setup_token_invalid", "SetupTokenInvalid", 403},
    {"internal", "Internal", 500},
    {"invite_invalid", "InviteInvalid", 403},
    {"invite_expired", "InviteExpired", 403},
    {"server_password_wrong", "ServerPasswordWrong", 403},
    {"banned", "Banned", 403},
    {"password_wrong", "PasswordWrong", 403},
    {"file_too_large", "FileTooLarge", 413},
    {"storage_full", "StorageFull", 507},
    {"user_storage_full", "UserStorageFull", 507},
    {"file_type_not_allowed", "FileTypeNotAllowed", 415},
    {"emoji_limit_reached", "EmojiLimitReached", 409},
    {"owner_cannot_delete", "OwnerCannotDelete", 409},
    {"bot_token_invalid", "BotTokenInvalid", 403},
}};

const CodeInfo& info(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

constexpr std::string_view kTarget = "corvane_server::error";

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string_view json_name(ErrorCode code) { return info(code).json; }
std::string_view log_name(ErrorCode code) { return info(code).log; }
std::uint16_t status_of(ErrorCode code) { return info(code).status; }

// Beast maps a number it does not know to unknown, and that gives the fixed placeholder. Otherwise
// the standard phrase is returned, so 404 gives "Not Found".
std::string_view reason_phrase(std::uint16_t status) {
    namespace http = boost::beast::http;
    if (http::int_to_status(status) == http::status::unknown) return "<unknown status code>";
    auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    return {phrase.data(), phrase.size()};
}

// For not_found with message a"b this yields {"code":"not_found","message":"a\"b"}. The JSON name
// is added unescaped, since the table's names contain no characters needing it.
std::string error_body(ErrorCode code, std::string_view message) {
    std::string body;
    body.reserve(32 + message.size());
    body += R"({"code":")";
    body += json_name(code);
    body += R"(","message":)";
    append_json_string(body, message);
    body += '}';
    return body;
}

net::Answer ApiError::into_response() && {
    // Only 5xx answers log at warn, and client errors log at debug. Checking enabled() first skips
    // the formatting and escaping when that level is off.
    const auto level = (status >= 500 && status <= 599) ? log::Level::warn : log::Level::debug;
    if (log::enabled(kTarget, level)) {
        // The message may quote what a client sent; escaping keeps it on one log line.
        log::emit(level, kTarget, "Antwort {} {}: {}: {}", status, reason_phrase(status), log_name(code),
                  log::escape_controls(message));
    }
    return net::Answer::json(error_body(code, message), status);
}

}  // namespace corvane::server
