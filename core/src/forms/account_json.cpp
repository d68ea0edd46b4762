/*
 * Formats the read error for a digest-table key that is not a hash.
 */
#include "core/src/forms/account_json.hpp"

#include <fmt/format.h>

namespace corvane::core {

std::string invalid_hash_error(std::string_view key) { return fmt::format("ungültiger Hash {}", key); }

}  // namespace corvane::core
