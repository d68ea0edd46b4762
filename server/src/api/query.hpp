#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Query strings as browsers send form data: pairs split at '&', the key at the first '=',
// '+' read as a blank and %XX escapes decoded.
namespace corvane::server::api {

// What the query readers of the routes put before their own description of a refusal.
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string";

// Every pair in the order sent. A pair without '=' has an empty value; empty pairs ("a&&b")
// are passed over.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// '+' as a blank, then %XX escapes as their bytes; a '%' without two hex digits stays.
std::string form_decode(std::string_view text);

}  // namespace corvane::server::api
