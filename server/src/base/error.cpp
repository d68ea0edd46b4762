/*
 * Maps each ErrorCode to its JSON name, log name and HTTP status through one table, and turns
 * model and file errors into ApiError values. A row of the table is found by the code's numeric
 * value, so ErrorCode and kCodes must list the codes in the same order. into_response ties these
 * together: it logs the answer by its status, then builds the JSON body from json_name and the
 * message.
 */
#include "server/src/base/error.hpp"

#include <array>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/src/json/writer.hpp"
#include "server/src/base/log.hpp"
#include "server/src/base/log_text.hpp"

namespace corvane::server {
namespace {

struct CodeInfo {
    std::string_view json;
    std::string_view log;
    std::uint16_t status;
};

// Indexed by the enum's value: the row at position 2 belongs to not_found. A new code needs its
// row at the same place, and the array's size must grow with the enum.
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

}  // namespace

std::string_view json_name(ErrorCode code) { return info(code).json; }
std::string_view log_name(ErrorCode code) { return info(code).log; }
std::uint16_t status_of(ErrorCode code) { return info(code).status; }

std::string_view reason_phrase(std::uint16_t status) {
    namespace http = boost::beast::http;
    // int_to_status yields unknown for a number Beast does not list, so such a status gets the
    // placeholder text instead of a looked-up phrase.
    if (http::int_to_status(status) == http::status::unknown) return "<unknown status code>";
    auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    return {phrase.data(), phrase.size()};
}

std::string error_body(ErrorCode code, std::string_view message) {
    std::string body;
    // The fixed part {"code":"","message":""} takes 24 bytes, so this reservation fits a code name
    // of up to eight bytes. Longer names or escaped characters just make the string grow.
    body.reserve(32 + message.size());
    json::Writer w{body};
    w.begin_object();
    w.key("code");
    w.string(json_name(code));
    w.key("message");
    w.string(message);
    w.end_object();
    return body;
}

ApiError ApiError::from_core(const core::CoreError& error) {
    using Kind = core::CoreError::Kind;
    // A kind that no case names keeps this default and answers 403 forbidden.
    ErrorCode code = ErrorCode::forbidden;
    switch (error.kind()) {
        case Kind::not_member:
        case Kind::missing_permission:
        case Kind::role_not_below_own:
        case Kind::permissions_not_held:
        case Kind::default_role_undeletable:
        case Kind::bot_in_conversation:
        case Kind::moderation:
            code = ErrorCode::forbidden;
            break;
        case Kind::unknown_member:
        case Kind::unknown_channel:
        case Kind::unknown_category:
        case Kind::unknown_role:
        case Kind::unknown_invite:
        case Kind::unknown_message:
        case Kind::unknown_emoji:
        case Kind::unknown_file:
        case Kind::not_banned:
            code = ErrorCode::not_found;
            break;
        case Kind::role_already_assigned:
        case Kind::role_not_assigned:
        case Kind::too_many_reactions:
        case Kind::emoji_name_taken:
        case Kind::not_in_voice:
        case Kind::already_in_channel:
        case Kind::stale_epoch:
            code = ErrorCode::conflict;
            break;
        case Kind::too_many_emojis:
            code = ErrorCode::emoji_limit_reached;
            break;
        case Kind::invalid_name:
        case Kind::invalid_message_length:
        case Kind::invalid_emoji:
        case Kind::invalid_emoji_name:
        case Kind::not_voice_channel:
        case Kind::description_too_long:
        case Kind::reason_too_long:
        case Kind::invalid_upload_limits:
        case Kind::invalid_sound:
        case Kind::invalid_conversation_size:
        case Kind::encryption_required:
        case Kind::invalid_profile:
            code = ErrorCode::invalid_input;
            break;
    }
    // The German text comes from the core error unchanged; only the code, and so the status,
    // depends on the kind.
    return of(code, error.message());
}

ApiError ApiError::from_file(const core::FileError& error) {
    using Kind = core::FileError::Kind;
    switch (error.kind()) {
        // The id is not shown: a caller learns neither whether the file exists nor whose it is.
        case Kind::not_found: return of(ErrorCode::not_found, "Datei nicht gefunden");
        case Kind::too_large: return of(ErrorCode::file_too_large, error.message());
        case Kind::storage_full: return of(ErrorCode::storage_full, error.message());
        case Kind::user_storage_full: return of(ErrorCode::user_storage_full, error.message());
        case Kind::type_not_allowed: return of(ErrorCode::file_type_not_allowed, error.message());
        case Kind::in_use:
        case Kind::not_an_image:
        case Kind::too_many_attachments: return of(ErrorCode::invalid_input, error.message());
        // The wrapped rule violation goes through from_core, so a file refused because, for
        // example, the channel is unknown answers 404 not_found.
        case Kind::core: return from_core(error.core_error());
    }
    // Reached only for a kind value that no case names; it answers 500 with the generic message.
    return internal();
}

net::Answer ApiError::into_response() && {
    // Server faults (500 to 599) log at warning, everything else at debug: a 507 storage_full is a
    // warning, while a 403 banned is only debug output.
    const auto level = (status >= 500 && status <= 599) ? log::Level::warn : log::Level::debug;
    // Checking first means the message is never escaped for a line that would be dropped anyway.
    if (log::enabled(kTarget, level)) {
        // The message may quote what a client sent; escaping keeps it on one log line.
        log::emit(level, kTarget, "Antwort {} {}: {}: {}", status, reason_phrase(status), log_name(code),
                  log::escape_controls(message));
    }
    return net::Answer::json(error_body(code, message), status);
}

}  // namespace corvane::server
