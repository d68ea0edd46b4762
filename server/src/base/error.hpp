#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/errors.hpp"
#include "core/src/file_error.hpp"
#include "server/src/net/http_types.hpp"

namespace corvane::server {

// What clients branch on; each code always travels with the same HTTP status.
enum class ErrorCode : std::uint8_t {
    unauthorized,
    forbidden,
    not_found,
    conflict,
    invalid_input,
    rate_limited,
    registration_closed,
    setup_token_required,
    setup_token_invalid,
    internal,
    invite_invalid,
    invite_expired,
    server_password_wrong,
    banned,
    password_wrong,
    file_too_large,
    storage_full,
    user_storage_full,
    file_type_not_allowed,
    emoji_limit_reached,
    owner_cannot_delete,
    bot_token_invalid,
};

std::string_view json_name(ErrorCode code);  // "not_found", as the answer body carries it
std::string_view log_name(ErrorCode code);   // "NotFound", as the log line carries it
std::uint16_t status_of(ErrorCode code);     // the one HTTP status of the code

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status);

// The one failure value of every API operation: a German message for the user, the status and
// the code for the client.
struct ApiError {
    std::string message;
    std::uint16_t status = 500;
    ErrorCode code = ErrorCode::internal;

    // The status always follows from the code.
    static ApiError of(ErrorCode code, std::string message) {
        return ApiError{std::move(message), status_of(code), code};
    }
    static ApiError unauthorized() { return of(ErrorCode::unauthorized, "nicht angemeldet"); }
    static ApiError invalid_input(std::string message) { return of(ErrorCode::invalid_input, std::move(message)); }
    static ApiError internal() { return of(ErrorCode::internal, "interner Fehler"); }

    // A rule violation of the model: its German text, with code and status by its kind alone.
    static ApiError from_core(const core::CoreError& error);
    // A refused file operation; one that wraps a rule violation answers as that violation.
    static ApiError from_file(const core::FileError& error);

    // The body {"code":…,"message":…}; logs the answer first, at warning level for server faults.
    net::Answer into_response() &&;

    bool operator==(const ApiError&) const = default;
};

// The compact JSON body of an error answer, members "code" then "message".
std::string error_body(ErrorCode code, std::string_view message);

}  // namespace corvane::server
