#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/src/ids.hpp"

namespace corvane::server {
class AppState;
}

// When uploaded files go: a handler that stops using files releases them, and a blob goes once no
// record names its digest. Usage is computed from the community at the moment of the call; there
// is no sweep and no reference count.
namespace corvane::server::files {

inline constexpr std::string_view kLogTarget = "corvane_server::api::files";

// Deletes the records of those `files` that nothing uses any more (file_deleted by `actor`, in the
// given order, repeats skipped), then collects their blobs. Ids without a record or still in use
// are passed over. Takes community_mutex itself: call it without holding it. Never fails; a blob
// that cannot be deleted is only logged.
void release_files(AppState& state, core::UserId actor, const std::vector<core::FileId>& files);

// Deletes the blobs of those digests that no file record names any more; a blob already gone is
// no error, any other failure is logged as a warning and the walk goes on. Holds community_mutex
// for the whole run, file deletions included: an upload re-stores its blob and commits its record
// under the same lock, so a blob is never deleted while a committed record names it. Call it
// without holding that lock.
void collect_blobs(AppState& state, const std::vector<std::string>& digests);

}  // namespace corvane::server::files
