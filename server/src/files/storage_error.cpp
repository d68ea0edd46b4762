/*
 * Logs a blob store failure's message at error level and returns an internal error whose German
 * text does not show the cause.
 */
#include "server/src/files/storage_error.hpp"

#include "server/src/base/log.hpp"
#include "server/src/files/release.hpp"

namespace corvane::server::files {

ApiError storage_error(const persist::IoError& error) {
    log::error(kLogTarget, "Dateiablage: {}", error.message);
    return ApiError::of(ErrorCode::internal, "Dateiablage nicht verfügbar");
}

}  // namespace corvane::server::files
