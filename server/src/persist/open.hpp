#pragma once

#include <filesystem>
#include <optional>

#include "core/src/result.hpp"
#include "server/src/persist/io_error.hpp"
#include "server/src/persist/rows.hpp"
#include "server/src/persist/store.hpp"

namespace corvane::server::persist {

inline constexpr const char* kStateDbName = "state.db";

struct OpenedState {
    Store store;
    // None: the database holds no community, so this is a new instance, whatever else
    // the file holds.
    std::optional<SectionMap> sections;
};

// Makes the data directory ready (all missing levels created), opens its state.db with
// write-ahead journaling and reads the section texts of an existing instance.
Result<OpenedState, IoError> open_state(const std::filesystem::path& data_dir);

}  // namespace corvane::server::persist
