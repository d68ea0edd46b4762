#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "server/src/persist/sections.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/state.hpp"

namespace corvane::server {
namespace persist {

Sections counter_sections(std::uint64_t next_id, std::uint64_t next_seq) {
    return {{"next_id", std::to_string(next_id)}, {"next_seq", std::to_string(next_seq)}};
}

std::vector<MessageRow> pending_message_rows(const std::set<std::pair<core::Id, core::MessageId>>& pending,
                                             const ServerData& data) {
    std::vector<MessageRow> rows;
    rows.reserve(pending.size());
    for (const auto& [container, id] : pending) {
        MessageRow row{container, id, std::nullopt};
        if (auto list = data.messages.find(container); list != data.messages.end()) {
            // Lists are kept in ascending id order, so a long channel costs a halving search.
            const auto& messages = list->second;
            auto found = std::lower_bound(messages.begin(), messages.end(), id,
                                          [](const core::Message& m, core::MessageId wanted) { return m.id < wanted; });
            if (found != messages.end() && found->id == id) row.data = message_text(*found);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

CommitGroup commit_group(core::ConversationId conversation, const std::deque<core::CommitEntry>& log) {
    CommitGroup group{conversation, {}};
    group.entries.reserve(log.size());
    for (const auto& entry : log) group.entries.push_back(commit_entry_text(entry));
    return group;
}

}  // namespace

std::vector<CommitGroup> pending_commit_groups(const std::set<core::ConversationId>& pending, const ServerData& data) {
    std::vector<CommitGroup> groups;
    groups.reserve(pending.size());
    for (auto conversation : pending) {
        auto log = data.commits.find(conversation);
        groups.push_back(log == data.commits.end() ? CommitGroup{conversation, {}}
                                                   : commit_group(conversation, log->second));
    }
    return groups;
}

std::vector<MessageRow> all_message_rows(const ServerData& data) {
    std::vector<MessageRow> rows;
    for (const auto& [container, messages] : data.messages) {
        for (const auto& message : messages) rows.push_back({container, message.id, message_text(message)});
    }
    return rows;
}

std::vector<CommitGroup> all_commit_groups(const ServerData& data) {
    std::vector<CommitGroup> groups;
    for (const auto& [conversation, log] : data.commits) groups.push_back(commit_group(conversation, log));
    return groups;
}

WriteBatch WriteBatch::full(std::uint64_t next_id, std::uint64_t next_seq, const core::Community& community,
                            const ServerData& data) {
    WriteBatch batch;
    batch.sections = counter_sections(next_id, next_seq);
    batch.sections.emplace_back("community", community_section(community));
    for (auto& section : server_data_sections(data)) batch.sections.push_back(std::move(section));
    batch.messages = all_message_rows(data);
    batch.commits = all_commit_groups(data);
    return batch;
}

}  // namespace persist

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
