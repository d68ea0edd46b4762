#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/src/result.hpp"

namespace corvane::server {

// Builds the runtime and runs the server on it until it has shut down after Ctrl-C
// (SIGINT or SIGTERM), or until a start-up step failed. The error is the text the
// process prints after "Fehler: ".
core::Result<void, std::string> run_server(std::optional<std::filesystem::path> config_path);

}  // namespace corvane::server
