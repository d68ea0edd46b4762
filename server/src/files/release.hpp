#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/src/ids.hpp"
#include "core/src/result.hpp"
#include "server/src/persist/io_error.hpp"

namespace corvane::server {
class AppState;
}

// When uploaded files go: a handler that stops using files releases them, and a blob goes once no
// record names its digest, neither in memory nor in the state on disk: a crash must never bring
// back a record without its content. Usage is computed from the community at the moment of the
// call; there is no sweep and no reference count.
namespace corvane::server::files {

inline constexpr std::string_view kLogTarget = "corvane_server::api::files";

// Deletes the records of those `files` that nothing uses any more (file_deleted by `actor`, in the
// given order, repeats skipped), then collects their blobs. Ids without a record or still in use
// are passed over. Takes community_mutex itself: call it without holding it. Never fails; a blob
// that cannot be deleted is only logged.
void release_files(AppState& state, core::UserId actor, const std::vector<core::FileId>& files);

// Deletes the blobs of those digests that no file record names any more; a blob already gone is
// no error, any other failure is logged as a warning and the walk goes on. While the community
// has changes no save has written, the state on disk may still name them: they are then left to
// the next save_state that writes those changes. Holds community_mutex for the whole run, file
// deletions included: an upload re-stores its blob and commits its record under the same lock,
// so a blob is never deleted while a committed record names it. Call it without holding that
// lock, nor the store's.
void collect_blobs(AppState& state, const std::vector<std::string>& digests);

// Saves the state (AppState::save) and, once the write has succeeded, deletes the blobs whose
// last record's removal it wrote, as collect_blobs does. The save task and the final save at the
// stop save this way.
core::Result<void, persist::IoError> save_state(AppState& state);

}  // namespace corvane::server::files
