#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/src/result.hpp"
#include "server/src/persist/io_error.hpp"

// Uploaded contents on disk, one file per distinct content, named by its SHA-256 digest. The
// store knows nothing of records or owners: several file records may name one blob, and only
// the clean-up of files/release.hpp (under the community lock) deletes. Every call is synchronous file I/O: run it
// on the blocking pool, except is_durable, and a picture's re-store under the community lock,
// which normally ends at the same check (it writes or syncs only for a blob deleted since its
// first store, or put back by a store still in its sync).
namespace corvane::server::blobs {

using persist::IoError;

// The blob directory of a data directory: `{data_dir}/files`.
std::filesystem::path blob_dir(const std::filesystem::path& data_dir);

// 64 lower-case hex digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Exactly 64 characters of "0"-"9" and "a"-"f". Nothing else is ever joined to the directory,
// so no name can walk out of it.
bool is_blob_name(std::string_view name);

// Makes sure `dir` holds the bytes under their digest and returns the digest. New content goes to
// a temporary file that is written, flushed to the device and renamed into place, so a blob name
// never shows partial content; on any failure the temporary file is removed again. The directory
// is synced after the rename, and a directory the store creates is synced in its parent: the
// record that names the blob is saved durably soon after, and must never outlive the name after a
// power loss. An existing entry of that name is trusted as is once its name is durable: when a
// store of this process renamed it and no directory sync begun after that rename has completed
// (the other store is still in its sync, or failed it), the store that finds it syncs the
// directory itself before it returns. A name found on disk that no store of this process renamed
// was synced by the store that made it, or by the start-up sync of `files/` for one an earlier
// process left.
// `named`, when given, hears the digest as soon as the blob stands under its name (or was found
// there), before that sync: a caller that may be gone by then (a request given up at the stop)
// hands its clean-up over at once, so that a process ending during a slow sync leaves no blob
// that nothing will collect. A store that fails after `named` (its sync failed) leaves the blob
// under its name: the caller collects it unless a record names the content, as for a refusal.
using Named = std::function<void(const std::string& digest)>;
core::Result<std::string, IoError> store(const std::filesystem::path& dir, std::string_view bytes,
                                         const Named& named = {});

// Whether the blob stands under its name and that name is durable as far as this process knows: a
// completed directory sync began after every rename of it by a store here. A stat and a lookup in
// a normally empty map, never a sync: the upload asks under the community lock, which must not
// wait for the device, and stores on the blocking pool when the answer is no.
bool is_durable(const std::filesystem::path& dir, std::string_view digest);

// The whole content of the blob; a missing blob is an error of kind not_found.
core::Result<std::string, IoError> read(const std::filesystem::path& dir, std::string_view digest);

// Syncs the blob directory `dir`, open at `dir_fd`, to the device: start-up's one sync of the names
// an earlier process may have renamed into place without it.
core::Result<void, IoError> sync_names(int dir_fd, const std::filesystem::path& dir);

// Called with each directory the store (or sync_names) has just synced to the device, when set; tests see there
// which names were durable before the store returned. Set it only while no store runs.
extern std::function<void(const std::filesystem::path&)> directory_synced;

// The system call of every directory sync here (sync_names); tests put another in its place to see
// a device that fails syncs. Set it only while no store runs.
extern int (*sync_directory_fd)(int fd);

// Deletes the blob; a blob that is already gone is no error. Its name no longer waits for a sync to
// cover the renames done before (a store whose sync failed left it waiting); a store renaming it
// anew meanwhile waits for its own.
core::Result<void, IoError> remove(const std::filesystem::path& dir, std::string_view digest);

// The names renamed here that still wait for a sync to cover them; for tests.
std::size_t uncovered_names();

}  // namespace corvane::server::blobs
