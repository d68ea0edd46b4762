#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/src/persist/sections.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server {

namespace {

// What one save carries out of the community and data locks: copies and shared immutable
// records only, so that no text is made while requests wait for those locks.
struct SaveCopy {
    bool pending_taken = false;
    PendingWrites taken;
    // True when `changes` holds the content of every taken message row; otherwise `messages`
    // holds a copy of each, looked up in the stored lists.
    bool changes_cover_rows = false;
    std::deque<ChangedMessage> changes;
    std::vector<std::optional<core::Message>> messages;
    persist::CommitLogCopies logs;
    std::optional<core::Community> community;
    std::optional<persist::ServerDataCopy> data;
    std::uint64_t next_id = 0;
    std::uint64_t next_seq = 0;
    // Taken from blobs_awaiting_save: unnamed by the state this save writes.
    std::set<std::string> unnamed_blobs;
};

// One walk over the records, however many digests: a deleted channel may release thousands.
void drop_named(std::set<std::string>& digests, const core::Community& community) {
    for (const auto& [id, file] : community.files) {
        if (digests.empty()) return;
        digests.erase(file.sha256);
    }
}

persist::WriteBatch batch_of(SaveCopy& copy, const persist::ServerDataMirror& mirror) {
    persist::WriteBatch batch;
    batch.sections = persist::counter_sections(copy.next_id, copy.next_seq);
    if (copy.community) batch.sections.emplace_back("community", persist::community_section(*copy.community));
    if (copy.data) {
        for (auto& section : persist::server_data_sections(std::move(*copy.data), mirror))
            batch.sections.push_back(std::move(section));
    }
    batch.messages = copy.changes_cover_rows ? persist::pending_message_rows(copy.taken.messages, copy.changes)
                                             : persist::pending_message_rows(copy.taken.messages, copy.messages);
    batch.commits = persist::pending_commit_groups(copy.taken.commits, copy.logs);
    batch.removed.assign(copy.taken.removed.begin(), copy.taken.removed.end());
    return batch;
}

// A failed save gives back what it took. Row entries are keys, and a row marked again since
// the take keeps its newer content: recorded changes go back in front of the ones made since.
// It throws nothing, so that a save broken off by an exception can give back too.
void put_back(AppState& state, SaveCopy& copy) noexcept {
    if (!copy.pending_taken) return;
    std::scoped_lock pending_lock{state.pending_mutex};
    auto& pending = state.pending;
    auto& changed = state.changed_messages;
    auto restore_uncovered = [&] {
        pending.restore(std::move(copy.taken));  // merges nodes: allocates nothing
        // The restored rows have no recorded content, so the next save looks them all up.
        changed.covered = 0;
    };
    if (!copy.changes_cover_rows) return restore_uncovered();
    // A container removed since the take dropped only the entries made since; the carried
    // ones of it are deletes now too.
    for (auto& change : copy.changes) {
        if (!pending.removed.contains(change.container)) continue;
        change.created.reset();
        change.changed.reset();
    }
    try {
        copy.changes.insert(copy.changes.end(), std::make_move_iterator(changed.rows.begin()),
                            std::make_move_iterator(changed.rows.end()));
    } catch (...) {
        return restore_uncovered();  // out of memory: the rows are looked up instead
    }
    const auto before = pending.messages.size();
    pending.restore(std::move(copy.taken));
    // Each row that only the failed save still knew comes back with its recorded content.
    changed.covered += pending.messages.size() - before;
    changed.rows = std::move(copy.changes);
}

}  // namespace

core::Result<void, persist::IoError> AppState::save(const BlobRemoval& remove_blobs) {
    // The slot is filled at construction and never changes, so it is read without the lock.
    if (!store) return {};
    std::scoped_lock store_lock{store_mutex};

    // Before the flags: a clean-up that sees a flag this save has already taken must know that
    // the disk does not hold that state yet.
    save_writing.store(true);
    // Taken before the community lock: a handler that sets a flag after this point holds
    // that lock until its change is complete, and the flag then waits for the next save.
    const bool community_was_dirty = community_dirty.exchange(false);
    const bool data_was_dirty = data_dirty.exchange(false);

    SaveCopy copy;
    auto give_back = [&]() noexcept {
        // OR, not store: a flag set meanwhile must stay set.
        if (community_was_dirty) community_dirty.store(true);
        if (data_was_dirty) data_dirty.store(true);
        put_back(*this, copy);
        std::scoped_lock community_lock{community_mutex};
        save_writing.store(false);
        blobs_awaiting_save.merge(copy.unnamed_blobs);  // moves nodes: allocates nothing
    };
    auto probe = [this](SaveStep step) {
        if (save_probe) save_probe(step);
    };
    try {
        // Every request needs the community or the data lock, so under them the save only takes
        // copies and shared records; the texts are made and the disk written after both are released.
        const bool whole = mirror_stale_;
        if (data_was_dirty) {
            persist::ServerDataCopy::Sizes sizes;
            {
                std::scoped_lock data_lock{data_mutex};
                sizes = persist::ServerDataCopy::sizes_of(data, owed_sections_, whole);
            }
            copy.data.emplace().make_room(sizes);
        }
        {
            std::unique_lock community_lock{community_mutex};
            std::scoped_lock data_lock{data_mutex};
            {
                std::scoped_lock pending_lock{pending_mutex};
                copy.taken = std::exchange(pending, PendingWrites{});
                copy.pending_taken = true;
                auto changes = std::exchange(changed_messages, ChangedMessages{});
                copy.changes = std::move(changes.rows);
                copy.changes_cover_rows = changes.covered == copy.taken.messages.size();
            }
            probe(SaveStep::pending_taken);
            // The state this save leaves on disk is the community under this lock when the section
            // is written, and also when it is not but nothing has changed it since the last save
            // did (a flag set since the exchange says otherwise). A blob that state names no more
            // may go once the write succeeds; the others wait for the save that writes their removal.
            if (remove_blobs && (community_was_dirty || !community_dirty.load())) {
                copy.unnamed_blobs = std::exchange(blobs_awaiting_save, {});
                drop_named(copy.unnamed_blobs, community);  // named again: the record's removal queues it anew
            }
            if (!community_was_dirty && !data_was_dirty && copy.taken.messages.empty() &&
                copy.taken.commits.empty() && copy.taken.removed.empty()) {
                // Counters alone never make a save write anything; the disk already holds this state.
                save_writing.store(false);
                if (!copy.unnamed_blobs.empty()) remove_blobs(copy.unnamed_blobs);
                return {};
            }

            if (community_was_dirty) copy.community = community;
            // Read while the community lock still keeps commits out, so the sequence matches the copy.
            copy.next_id = next_id.load();
            copy.next_seq = next_seq.load();
            // The data lock is still held, so no commit can get between the community's copy and
            // the data's: both show the state after the same last event.
            community_lock.unlock();
            if (copy.data) {
                // Of the member tables only the rows changed since the last copy: the mirror holds
                // the rest, once it has taken these; until then it lacks them.
                mirror_stale_ = true;
                persist::take_server_data(data, *copy.data, std::exchange(owed_sections_, {}), whole);
                probe(SaveStep::data_taken);
            }
            if (!copy.changes_cover_rows) copy.messages = persist::copy_pending_messages(copy.taken.messages, data);
            copy.logs = persist::copy_commit_logs(copy.taken.commits, data);
        }
        probe(SaveStep::copied);

        // The mirror takes the copied rows whether or not the write succeeds: it follows the
        // tables, and a failed write owes the sections it made, so the next save makes them again.
        persist::DataSections made;
        if (copy.data) {
            persist::update_mirror(save_mirror_, *copy.data);
            mirror_stale_ = false;
            made = copy.data->sections;
        }
        probe(SaveStep::mirrored);
        auto batch = batch_of(copy, save_mirror_);
        probe(SaveStep::texts_made);

        auto written = store->write(batch);
        if (!written) {
            owed_sections_ |= made;
            give_back();
            return written;
        }
        {
            // Under the lock an upload re-stores its blob before committing its record, so a
            // record made since the copy is seen here and keeps the blob.
            std::scoped_lock community_lock{community_mutex};
            save_writing.store(false);
            // Nothing committed since the copy: the disk now holds the community as it is, so
            // what waited for this write to end (a clean-up at the stop, say) goes too.
            if (remove_blobs && !community_dirty.load()) copy.unnamed_blobs.merge(blobs_awaiting_save);
            if (!copy.unnamed_blobs.empty()) {
                drop_named(copy.unnamed_blobs, community);
                remove_blobs(copy.unnamed_blobs);
            }
        }
        return written;
    } catch (...) {
        // Which marks were taken before the exception is not known here, so every section is owed.
        if (data_was_dirty) owed_sections_ = persist::kAllDataSections;
        give_back();
        throw;
    }
}

}  // namespace corvane::server
