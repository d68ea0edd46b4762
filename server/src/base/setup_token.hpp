#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/src/result.hpp"

namespace corvane::server {

struct Config;

enum class SetupTokenCheck { not_pending, matches, missing, wrong };

// Compares the token a client sent with the pending one. Surrounding white space is
// dropped, since operators copy the token from a file or a log line with its line break.
SetupTokenCheck check_setup_token(const std::optional<std::string>& pending,
                                  const std::optional<std::string_view>& given);

// Writes the token and a line feed, creating or truncating the file. Only the owner may
// read it: the token makes whoever holds it the owner of the instance.
core::Result<void, std::error_code> write_setup_token_file(const std::filesystem::path& path, std::string_view token);

// Tells the operator the pending token: in the configured file, or else in the log line,
// which is then the operator's only way to learn it.
core::Result<void, std::error_code> announce_setup_token(const std::optional<std::string>& token,
                                                         const Config& config);

// Called under the data lock right before the first account is stored: the token is
// spent and its file goes away.
void finish_setup(std::optional<std::string>& setup_token, const Config& config);

}  // namespace corvane::server
