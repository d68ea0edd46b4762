#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/result.hpp"
#include "server/src/persist/io_error.hpp"

// The temporary files of the blob store's writes. A store writes under a temporary name and
// renames in whole, so a process that dies mid-write, or a stop that gives up on a running store,
// leaves the temporary file behind, and nothing renames it later.
namespace corvane::server::blobs {

// The name a store writes under before its rename: "." digest "." 16 lower-case hex ".tmp"; the
// random part keeps two stores of the same content from writing one file. The start-up sweep
// matches exactly this form, so both live here.
std::string new_temp_name(std::string_view digest);
bool is_temp_name(std::string_view name);

struct RemovedTemps {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Removes the regular files of exactly the temporary form from the directory open at `dir_fd`
// (which stays open), in one listing; a server that keeps crashing during uploads would otherwise
// fill its disk. Call it before anything is served: a running store's file has that form too. A
// file that cannot be removed is left for the next start.
core::Result<RemovedTemps, persist::IoError> remove_temps(int dir_fd);

}  // namespace corvane::server::blobs
