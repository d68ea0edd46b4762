#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/result.hpp"
#include "server/src/base/error.hpp"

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

// One named unsigned number of a paging route's query.
struct QueryNumber {
    std::string_view name;
    std::uint64_t max = UINT64_MAX;  // the field's width: u32 fields refuse larger values
    std::optional<std::uint64_t> value;
};

// Fills each field that the query names; every other key is ignored. A value that is not a
// decimal number within the field's width, or a field named twice, is refused with 400 and
// the reader's description.
core::Result<void, ApiError> read_query(std::string_view query, std::span<QueryNumber> fields);

}  // namespace corvane::server::api
