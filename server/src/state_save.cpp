#include <mutex>
#include <utility>

#include "server/src/persist/sections.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/state.hpp"

namespace corvane::server {

core::Result<void, persist::IoError> AppState::save() {
    // The slot is filled at construction and never changes, so it is read without the lock.
    if (!store) return {};
    std::scoped_lock store_lock{store_mutex};

    // Taken before the community lock: a handler that sets a flag after this point holds
    // that lock until its change is complete, and the flag then waits for the next save.
    const bool community_was_dirty = community_dirty.exchange(false);
    const bool data_was_dirty = data_dirty.exchange(false);

    PendingWrites taken;
    persist::WriteBatch batch;
    {
        // Texts are made under the community and data locks; the disk is written after both
        // are released, so requests are not held up by a durable commit.
        std::scoped_lock community_lock{community_mutex};
        std::scoped_lock data_lock{data_mutex};
        {
            std::scoped_lock pending_lock{pending_mutex};
            taken = std::exchange(pending, PendingWrites{});
        }
        if (!community_was_dirty && !data_was_dirty && taken.messages.empty() && taken.commits.empty() &&
            taken.removed.empty())
            return {};  // counters alone never make a save write anything

        batch.sections = persist::counter_sections(next_id.load(), next_seq.load());
        if (community_was_dirty) batch.sections.emplace_back("community", persist::community_section(community));
        if (data_was_dirty) {
            for (auto& section : persist::server_data_sections(data)) batch.sections.push_back(std::move(section));
        }
        batch.messages = persist::pending_message_rows(taken.messages, data);
        batch.commits = persist::pending_commit_groups(taken.commits, data);
        batch.removed.assign(taken.removed.begin(), taken.removed.end());
    }

    auto written = store->write(batch);
    if (!written) {
        {
            std::scoped_lock pending_lock{pending_mutex};
            pending.restore(std::move(taken));
        }
        // OR, not store: a flag set while we wrote must stay set.
        if (community_was_dirty) community_dirty.store(true);
        if (data_was_dirty) data_dirty.store(true);
    }
    return written;
}

}  // namespace corvane::server
