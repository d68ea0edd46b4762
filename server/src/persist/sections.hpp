#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/message.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/server_data.hpp"

// The texts the database holds. Each is a pure function of its content (maps in key order,
// whatever order memory keeps them in), because the store recognises an unchanged section
// by the digest of its text.
namespace corvane::server::persist {

using Sections = std::vector<std::pair<std::string, std::string>>;

// The ten sections in the order every batch lists them.
inline constexpr const char* kSectionNames[] = {"next_id",  "next_seq",        "community", "accounts",
                                                "sessions", "invite_codes",    "server_password",
                                                "bots",     "bot_tokens",      "devices"};

// ("next_id", …) and ("next_seq", …) as bare decimal numbers.
Sections counter_sections(std::uint64_t next_id, std::uint64_t next_seq);
std::string community_section(const core::Community& community);
// "accounts" to "devices": the seven sections of the server data, in section order.
Sections server_data_sections(const ServerData& data);

std::string message_text(const core::Message& message);
std::string commit_entry_text(const core::CommitEntry& entry);

// One row per pending (container, message) pair, in the set's order: the message's text
// while it exists, a delete once it or its container is gone.
std::vector<MessageRow> pending_message_rows(const std::set<std::pair<core::Id, core::MessageId>>& pending,
                                             const ServerData& data);
// One group per conversation, in the set's order; a conversation without a log clears its rows.
std::vector<CommitGroup> pending_commit_groups(const std::set<core::ConversationId>& pending, const ServerData& data);
std::vector<MessageRow> all_message_rows(const ServerData& data);
std::vector<CommitGroup> all_commit_groups(const ServerData& data);

}  // namespace corvane::server::persist
