#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/src/result.hpp"
#include "server/src/error.hpp"

// Query strings of the paging routes: a few named unsigned numbers, every other key ignored.
namespace corvane::server::api {

inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string";

struct QueryNumber {
    std::string_view name;
    std::uint64_t max = UINT64_MAX;  // the field's width: u32 fields refuse larger values
    std::optional<std::uint64_t> value;
};

// Fills each field that the query names. A value that is not a decimal number within the
// field's width, or a field named twice, is refused with 400 and the reader's description.
core::Result<void, ApiError> read_query(std::string_view query, std::span<QueryNumber> fields);

}  // namespace corvane::server::api
