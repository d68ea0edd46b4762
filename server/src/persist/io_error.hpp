#pragma once

#include <string>
#include <system_error>

namespace corvane::server::persist {

// What went wrong, coarsely: callers branch on the kind (a refused schema version is
// data the operator must look at, a locked or full disk is worth retrying), the message
// is what start-up prints after "Fehler: ".
enum class IoErrorKind {
    not_found,
    permission_denied,
    already_exists,
    invalid_input,
    invalid_data,  // stored content this build cannot read
    other,         // database failures and everything not named above
};

struct IoError {
    IoErrorKind kind = IoErrorKind::other;
    std::string message;
    int sqlite_code = 0;  // extended result code when the database refused, else 0

    static IoError invalid_data(std::string message);
    static IoError other(std::string message);
    // File system errors pass through with the operating system's own wording.
    static IoError from_system(std::error_code code);
};

}  // namespace corvane::server::persist
