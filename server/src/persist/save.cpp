#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "server/src/persist/sections.hpp"
#include "server/src/persist/store.hpp"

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

}  // namespace corvane::server
