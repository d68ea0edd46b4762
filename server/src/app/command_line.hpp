#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/result.hpp"

namespace corvane::server {

inline constexpr std::string_view kUsage =
    "Aufruf: corvane-server [KONFIGURATION]\n"
    "       corvane-server --check-config KONFIGURATION\n"
    "       corvane-server --version\n"
    "\n"
    "Ohne Argument gilt CORVANE_CONFIG, sonst die Standardwerte.\n"
    "--check-config prüft die Datei samt Umgebungsvariablen und beendet sich.";

std::string version_text();
core::Result<void, std::string> usage_error();

// Loads the file with the environment applied and parses its log filter, without
// opening a socket or touching the data directory; notes go to standard error.
core::Result<void, std::string> check_config(const std::filesystem::path& path);

// The process entry: decides by the first argument and returns the exit code.
int run_command_line(int argc, char** argv);

}  // namespace corvane::server
