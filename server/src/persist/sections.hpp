#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/message.hpp"
#include "server/src/base/server_data.hpp"
#include "server/src/persist/store.hpp"

// The texts the database holds. Each is a pure function of its content (maps in key order,
// whatever order memory keeps them in), because the store recognises an unchanged section
// by the digest of its text.
namespace corvane::server::persist {

using Sections = std::vector<std::pair<std::string, std::string>>;

// The ten sections in the order every batch lists them.
inline constexpr const char* kSectionNames[] = {"next_id",  "next_seq",        "community", "accounts",
                                                "sessions", "invite_codes",    "server_password",
                                                "bots",     "bot_tokens",      "devices"};

// The seven sections of the server data, in section order.
enum class DataSection : std::uint8_t { accounts, sessions, invite_codes, server_password, bots, bot_tokens, devices };
inline constexpr std::size_t kDataSectionCount = 7;
// A set of them: the sections one save makes.
using DataSections = std::bitset<kDataSectionCount>;
inline constexpr DataSections kAllDataSections{(1u << kDataSectionCount) - 1};
constexpr std::size_t bit(DataSection section) { return static_cast<std::size_t>(section); }
constexpr const char* section_name(DataSection section) { return kSectionNames[3 + bit(section)]; }

// ("next_id", …) and ("next_seq", …) as bare decimal numbers.
Sections counter_sections(std::uint64_t next_id, std::uint64_t next_seq);
std::string community_section(const core::Community& community);

// The rows of one member table that a save carries out of the data lock: every row (`whole`),
// or each key changed since the last take with its row as it now stands (none: the row went).
template <class Key, class Value>
struct TableCopy {
    bool whole = false;
    std::vector<std::pair<Key, std::optional<Value>>> rows;
};

// The member tables as they stood at the last copy, in key order. The save keeps them between
// saves, so that under the data lock it copies only the rows that changed since.
struct ServerDataMirror {
    std::map<std::string, Account> accounts;
    std::map<Sha256, Session> sessions;
    std::map<core::DeviceId, Device> devices;
};

// What the server-data sections are made from, copied flat and unordered: taking it is what a
// save does under the data lock, so it holds no text and does no sorting. Only the tables of
// `sections` are copied; the others changed no row since their section was last made.
struct ServerDataCopy {
    DataSections sections;
    std::optional<std::string> server_password;
    TableCopy<std::string, Account> accounts;
    TableCopy<Sha256, Session> sessions;
    std::vector<std::pair<Sha256, core::InviteId>> invite_codes;
    std::map<std::uint64_t, Bot> bots;
    std::vector<std::pair<Sha256, std::uint64_t>> bot_tokens;
    TableCopy<core::DeviceId, Device> devices;

    // Room for the copy at these sizes, and a little more, already written to: a fresh page
    // faults on its first write, which costs microseconds in a virtual machine and must not
    // happen under the data lock. The sizes are read under it; the room is made outside.
    struct Sizes {
        std::size_t accounts = 0;
        std::size_t sessions = 0;
        std::size_t invite_codes = 0;
        std::size_t bot_tokens = 0;
        std::size_t devices = 0;
    };
    // The rows a take_server_data() with these arguments would carry now.
    static Sizes sizes_of(const ServerData& data, DataSections owed, bool whole);
    void make_room(const Sizes& sizes);
};
// Under the data lock: every row of every table, into `copy`'s room when it has enough.
void copy_server_data(const ServerData& data, ServerDataCopy& copy);
// Under the data lock: takes the tables' change marks. The copy makes the sections of the tables
// that changed and those `owed` by an earlier save that did not finish; of the member tables it
// carries the rows changed since the last take (every row where a table lost track, or all of
// them when `whole`: the mirror missed a take), of the other tables of those sections all rows.
void take_server_data(ServerData& data, ServerDataCopy& copy, DataSections owed, bool whole);

// Brings the mirror up to the copy's member tables.
void update_mirror(ServerDataMirror& mirror, ServerDataCopy& copy);
// The copy's sections, in section order, the member tables written from the mirror, which must
// already hold the copy's rows.
Sections server_data_sections(ServerDataCopy data, const ServerDataMirror& mirror);
// "accounts" to "devices": all seven sections of the server data, in section order.
Sections server_data_sections(const ServerData& data);

std::string message_text(const core::Message& message);
std::string commit_entry_text(const core::CommitEntry& entry);

// Under the data lock, when the commit's record of changed rows does not cover every pending
// row: each pending (container, message) pair's message as it stands, in the set's order; none
// once it or its container is gone.
std::vector<std::optional<core::Message>> copy_pending_messages(
    const std::set<std::pair<core::Id, core::MessageId>>& pending, const ServerData& data);
// One row per pending pair, in the set's order: the message's text, or a delete for none.
std::vector<MessageRow> pending_message_rows(const std::set<std::pair<core::Id, core::MessageId>>& pending,
                                             const std::vector<std::optional<core::Message>>& messages);
// One row per pending pair, in the set's order, from what the commit recorded (later entries of
// a row supersede earlier ones). Every pair must have an entry.
std::vector<MessageRow> pending_message_rows(const std::set<std::pair<core::Id, core::MessageId>>& pending,
                                             const std::deque<ChangedMessage>& changes);

using CommitLogCopies = std::vector<std::optional<std::deque<core::CommitEntry>>>;
// Under the data lock: each pending conversation's log, in the set's order; none without a log.
CommitLogCopies copy_commit_logs(const std::set<core::ConversationId>& pending, const ServerData& data);
// One group per conversation, in the set's order; a conversation without a log clears its rows.
std::vector<CommitGroup> pending_commit_groups(const std::set<core::ConversationId>& pending,
                                               const CommitLogCopies& logs);
std::vector<MessageRow> all_message_rows(const ServerData& data);
std::vector<CommitGroup> all_commit_groups(const ServerData& data);

}  // namespace corvane::server::persist
