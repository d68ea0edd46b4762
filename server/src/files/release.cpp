#include "server/src/files/release.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include "core/src/events.hpp"
#include "core/src/uploads.hpp"
#include "server/src/base/log.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::files {
namespace {

void remove_blob(const std::filesystem::path& dir, const std::string& digest) {
    if (auto removed = blobs::remove(dir, digest); !removed) {
        log::warn(kLogTarget, "Inhalt {} nicht entfernt: {}", digest, removed.error().message);
    }
}

}  // namespace

void release_files(AppState& state, core::UserId actor, const std::vector<core::FileId>& files) {
    std::vector<std::string> digests;
    {
        std::scoped_lock lock{state.community_mutex};
        std::set<core::FileId> seen;
        std::vector<core::Event> events;
        for (const core::FileId file : files) {
            if (!seen.insert(file).second) continue;
            const auto record = state.community.files.find(file);
            if (record == state.community.files.end() || !core::file_usages(state.community, file).empty()) continue;
            digests.push_back(record->second.sha256);  // the record is gone once the events apply
            events.emplace_back(core::FileDeleted{actor, file, record->second.uploader});
        }
        if (!events.empty()) {
            state.community_dirty = true;
            state.commit(std::move(events));
        }
    }
    // Another handler may run in between; collect_blobs tests the digests again under its lock.
    collect_blobs(state, digests);
}

void collect_blobs(AppState& state, const std::vector<std::string>& digests) {
    std::scoped_lock lock{state.community_mutex};
    // Nothing unsaved and no save writing: the community on disk is this one, so what it does not
    // name no crash can bring back. This is the case after the final save, when an upload given
    // up at the stop finishes its store. The flag first: a save sets save_writing before it
    // takes the flag, so a flag seen taken means its save is seen writing. A save writing takes
    // up at its end what waits here; it never waits for that save.
    const bool dirty = state.community_dirty.load();
    const bool as_saved = !state.store || (!dirty && !state.save_writing.load());
    const auto dir = blobs::blob_dir(state.config.data_dir);
    for (const auto& digest : digests) {
        if (core::has_blob(state.community, digest)) continue;
        if (as_saved) {
            remove_blob(dir, digest);
        } else {
            state.blobs_awaiting_save.insert(digest);
        }
    }
}

core::Result<void, persist::IoError> save_state(AppState& state) {
    const auto dir = blobs::blob_dir(state.config.data_dir);
    return state.save([&dir](const std::set<std::string>& digests) {
        for (const auto& digest : digests) remove_blob(dir, digest);
    });
}

}  // namespace corvane::server::files
