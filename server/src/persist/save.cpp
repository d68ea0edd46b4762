/*
 * Builds the rows a save writes: counter sections, message rows and commit-log groups, either for
 * everything (WriteBatch::full) or only for pending keys. Pending work takes two passes.
 * copy_pending_messages and copy_commit_logs take value copies out of ServerData, then
 * pending_message_rows and pending_commit_groups turn those copies into text. The second pass
 * pairs each copy with its key by position in the pending set's order. The other
 * pending_message_rows overload needs no copy and builds rows straight from a commit's recorded
 * changes.
 */
#include <algorithm>
#include <cassert>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "server/src/persist/sections.hpp"
#include "server/src/persist/store.hpp"

namespace corvane::server {
namespace persist {

Sections counter_sections(std::uint64_t next_id, std::uint64_t next_seq) {
    // Example: next_id 42 and next_seq 7 give ("next_id", "42") and ("next_seq", "7").
    return {{"next_id", std::to_string(next_id)}, {"next_seq", std::to_string(next_seq)}};
}

std::vector<std::optional<core::Message>> copy_pending_messages(
    const std::set<std::pair<core::Id, core::MessageId>>& pending, const ServerData& data) {
    std::vector<std::optional<core::Message>> messages;
    messages.reserve(pending.size());
    for (const auto& [container, id] : pending) {
        // The slot is added first and stays empty unless the message is found. The result
        // therefore has one entry per pending pair, at the same position.
        auto& copy = messages.emplace_back();
        if (auto list = data.messages.find(container); list != data.messages.end()) {
            // Lists are kept in ascending id order, so a long channel costs a halving search.
            const auto& stored = list->second;
            auto found = std::lower_bound(stored.begin(), stored.end(), id,
                                          [](const core::Message& m, core::MessageId wanted) { return m.id < wanted; });
            // lower_bound gives the first message whose id is not below the wanted one. Only an
            // exact match is copied, so a message that is gone leaves an empty slot, which later
            // becomes a delete row.
            if (found != stored.end() && found->id == id) copy = *found;
        }
    }
    return messages;
}

std::vector<MessageRow> pending_message_rows(const std::set<std::pair<core::Id, core::MessageId>>& pending,
                                             const std::vector<std::optional<core::Message>>& messages) {
    std::vector<MessageRow> rows;
    rows.reserve(pending.size());
    // messages must hold one entry per pending pair in the set's order, as copy_pending_messages
    // makes it. The iterator advances in step with the set.
    auto message = messages.begin();
    for (const auto& [container, id] : pending) {
        MessageRow row{container, id, std::nullopt};
        if (*message) row.data = message_text(**message);
        ++message;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<MessageRow> pending_message_rows(const std::set<std::pair<core::Id, core::MessageId>>& pending,
                                             const std::deque<ChangedMessage>& changes) {
    // The entries in row order; a stable sort keeps each row's entries in commit order, so the
    // last one of a row is its newest.
    std::vector<const ChangedMessage*> by_row;
    by_row.reserve(changes.size());
    for (const auto& change : changes) by_row.push_back(&change);
    std::stable_sort(by_row.begin(), by_row.end(), [](const ChangedMessage* a, const ChangedMessage* b) {
        return std::pair{a->container, a->id} < std::pair{b->container, b->id};
    });

    std::vector<MessageRow> rows;
    rows.reserve(pending.size());
    auto next = by_row.begin();
    for (const auto& [container, id] : pending) {
        const std::pair key{container, id};
        while (next != by_row.end() && std::pair{(*next)->container, (*next)->id} < key) ++next;
        const ChangedMessage* newest = nullptr;
        while (next != by_row.end() && std::pair{(*next)->container, (*next)->id} == key) newest = *next++;
        assert(newest != nullptr);  // the commit records content for every row it marks
        MessageRow row{container, id, std::nullopt};
        // A recorded changed message wins over a creation event. With neither, or with a creation
        // event that is not MessageCreated, the row stays a delete.
        if (newest && newest->changed) {
            row.data = message_text(*newest->changed);
        } else if (newest && newest->created) {
            if (const auto* created = std::get_if<core::MessageCreated>(&newest->created->event))
                row.data = message_text(stored_message(*created));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

CommitLogCopies copy_commit_logs(const std::set<core::ConversationId>& pending, const ServerData& data) {
    CommitLogCopies logs;
    logs.reserve(pending.size());
    for (auto conversation : pending) {
        auto log = data.commits.find(conversation);
        // A conversation without a log gets an empty optional, which pending_commit_groups turns
        // into a group with no entries.
        if (log == data.commits.end()) {
            logs.emplace_back();
        } else {
            // The whole deque is copied, so the text is later made from this copy rather than from
            // the live log.
            logs.emplace_back(log->second);
        }
    }
    return logs;
}

namespace {

// One text per log entry, in the log's order.
CommitGroup commit_group(core::ConversationId conversation, const std::deque<core::CommitEntry>& log) {
    CommitGroup group{conversation, {}};
    group.entries.reserve(log.size());
    for (const auto& entry : log) group.entries.push_back(commit_entry_text(entry));
    return group;
}

}  // namespace

std::vector<CommitGroup> pending_commit_groups(const std::set<core::ConversationId>& pending,
                                               const CommitLogCopies& logs) {
    std::vector<CommitGroup> groups;
    groups.reserve(pending.size());
    auto log = logs.begin();
    for (auto conversation : pending) {
        // logs is walked in step with pending, so it must come from copy_commit_logs for the same
        // set.
        groups.push_back(*log ? commit_group(conversation, **log) : CommitGroup{conversation, {}});
        ++log;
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

// Sections come out in kSectionNames order: both counters, the community, then all seven
// server-data sections from a fresh full copy. Every message row and every commit group follow.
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

}  // namespace corvane::server
