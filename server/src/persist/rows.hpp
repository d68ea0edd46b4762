#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/result.hpp"
#include "server/src/persist/io_error.hpp"
#include "server/src/persist/store.hpp"

namespace corvane::server::persist {

// Reading the stored texts back, before any of them is understood as records.

using SectionMap = std::unordered_map<std::string, std::string>;

// Every row of table `sections`, by name; names this build does not know come along too.
Result<SectionMap, IoError> read_sections(Store& store);

// Each message text in ascending (channel, id) order, so the lists rebuilt from them are
// already in ascending id order. The view is valid only during the call; the first error
// returned by `row` stops the walk and is returned.
using MessageTextFn = std::function<Result<void, IoError>(std::string_view data)>;
Result<void, IoError> for_each_message_text(Store& store, const MessageTextFn& row);

// Each commit-log text with its conversation, in (conversation, pos) order.
using CommitTextFn = std::function<Result<void, IoError>(std::uint64_t conversation, std::string_view data)>;
Result<void, IoError> for_each_commit_text(Store& store, const CommitTextFn& row);

// A token or code digest as stored: exactly 64 hexadecimal digits, either case.
Result<Sha256, IoError> decode_hash_hex(std::string_view text);

}  // namespace corvane::server::persist
