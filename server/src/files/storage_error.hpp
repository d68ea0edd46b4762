#pragma once

#include "server/src/base/error.hpp"
#include "server/src/persist/io_error.hpp"

namespace corvane::server::files {

// The answer for a failing blob store: 500 without the cause, which goes to the error log.
ApiError storage_error(const persist::IoError& error);

}  // namespace corvane::server::files
