#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/accounts.hpp"
#include "core/src/community.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/message.hpp"
#include "server/src/auth.hpp"
#include "server/src/config.hpp"
#include "server/src/error.hpp"
#include "server/src/join.hpp"
#include "server/src/net/broadcast.hpp"
#include "server/src/net/queue.hpp"
#include "server/src/persist/io_error.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/records.hpp"
#include "server/src/seeded_hash.hpp"
#include "server/src/voice.hpp"

namespace corvane::server {

// A gateway message to one connection; the gateway defines it.
struct ServerMessage;

// Milliseconds since 1970 by the system clock, truncated; 0 for a clock set before 1970.
std::uint64_t now_ms();

inline constexpr std::size_t kEventSlots = 1024;
inline constexpr std::size_t kCommitLogLimit = 1000;

// One committed event with its place in the stream; shared by every subscriber.
struct SequencedEvent {
    core::Event event;
    std::uint64_t seq = 0;
};
using EventChannel = net::Broadcast<SequencedEvent>;

// The stored form of a new message: the commit keeps it, the save writes it.
core::Message stored_message(const core::MessageCreated& created);

// Records beside the community. Guarded by the data mutex.
struct ServerData {
    std::optional<std::string> setup_token;      // memory only, while there is no owner
    std::optional<std::string> server_password;  // PHC text
    std::unordered_map<std::string, Account, SeededHash, std::equal_to<>> accounts;  // by user name
    std::unordered_map<Digest, Session, SeededHash> sessions;                        // by token digest
    std::unordered_map<Digest, core::InviteId, SeededHash> invite_codes;             // by code digest
    JoinFailures join_failures;                                                      // memory only
    std::unordered_map<Digest, std::uint64_t, SeededHash> bot_tokens;                // digest -> bot id
    std::map<core::Id, std::vector<core::Message>> messages;  // per container, ascending message id
    std::map<std::uint64_t, Bot> bots;
    std::map<core::DeviceId, Device> devices;
    std::map<core::ConversationId, std::deque<core::CommitEntry>> commits;  // oldest first, capped

    // Removes the bots registered as that user; unregistered bots stay.
    void drop_bot_of_user(core::UserId user);
    // True when a bot whose token was never redeemed holds exactly this name; a registered
    // bot's name is held by its account instead.
    bool bot_holds_username(std::string_view name) const;
};

// Row writes the next save owes the database. Guarded by the pending mutex.
struct PendingWrites {
    std::set<std::pair<core::Id, core::MessageId>> messages;  // (container, message)
    std::set<core::ConversationId> commits;
    std::set<core::Id> removed;  // containers whose rows all go

    // Puts back what a failed save took; entries added meanwhile stay, duplicates merge.
    void restore(PendingWrites taken);
    bool operator==(const PendingWrites&) const = default;
};

// The content of a message row as the commit left it, caught at the change itself so that a
// save takes a whole second of chat by swapping one vector instead of looking every message
// up while requests wait for the locks.
struct ChangedMessage {
    core::Id container = 0;
    core::MessageId id = 0;
    std::shared_ptr<const SequencedEvent> created;  // a new message: its event holds every field
    std::shared_ptr<const core::Message> changed;   // a later change: the message as it then stood
    // Neither: the container was removed and the row goes.
};

// Guarded by the pending mutex, beside PendingWrites.
struct ChangedMessages {
    std::vector<ChangedMessage> rows;  // in commit order: a later entry for a row supersedes earlier ones
    // Pending message rows the commit added, each with an entry in `rows`. When it equals the
    // size of the pending set, `rows` describes every pending row; a row marked any other way
    // (tests that edit the data directly) makes the save read the stored messages instead.
    std::size_t covered = 0;

    // The container's rows are gone: every entry of it becomes a delete.
    void drop_container(core::Id container);
};

// Sending ends of the open gateway connections' outgoing queues.
using ConnectionSender = net::QueueSender<std::shared_ptr<const ServerMessage>>;
using Connections = std::unordered_map<std::uint64_t, ConnectionSender>;

// The whole server state, shared by every connection task, the save and the voice tasks.
// Lock order: store, community, data, pending. voice may follow community but never data or
// pending; the forwarding unit's mutex only under voice; connections only with no other lock
// held. No lock is held across a co_await.
class AppState {
public:
    struct Init {
        Config config;
        std::uint64_t next_id = 1;
        std::uint64_t next_seq = 1;
        core::Community community;
        ServerData data;
        std::optional<persist::Store> store;  // none: saves write nothing (tests, tools)
    };
    // A community without owner gets a fresh setup token; a given one is never kept.
    static std::shared_ptr<AppState> create(Init init);

    explicit AppState(Init init);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // First in the lock order and held for a whole save, so two saves never interleave; the
    // database write itself runs under this lock alone.
    std::mutex store_mutex;
    std::optional<persist::Store> store;
    const Config config;
    const std::vector<ClientAddr> trusted_proxies;  // config.trusted_proxies, in lookup form
    const EventChannel events{kEventSlots};

    std::mutex community_mutex;
    core::Community community;
    std::mutex data_mutex;
    ServerData data;
    std::atomic<std::uint64_t> next_id;
    std::atomic<std::uint64_t> next_seq;
    std::mutex pending_mutex;
    PendingWrites pending;
    ChangedMessages changed_messages;  // under pending_mutex
    std::mutex voice_mutex;
    VoiceRooms voice;
    std::mutex connections_mutex;
    Connections connections;
    std::atomic<std::uint64_t> next_conn_id{1};
    std::atomic<bool> community_dirty{false};
    std::atomic<bool> data_dirty{false};

    // Hands out the next id; ids never repeat.
    core::Id draw_id() { return next_id.fetch_add(1); }

    // Applies the events in order, keeps the server data and pending writes in step, publishes
    // each with the next sequence number, then brings the voice rooms' stream rights in line.
    // The caller holds community_mutex throughout and has set community_dirty.
    void commit(std::vector<core::Event> events);

    // Makes the first account the owner and commits its joining. Takes community_mutex itself.
    void set_owner(core::UserId user, core::Profile profile);

    // The user of the session whose digest matches the token. Takes data_mutex briefly.
    std::optional<core::UserId> session_user(std::string_view token);

    // Writes what changed since the last save in one transaction: the counters, the community
    // and server-data sections whose flags are set, the pending rows. Under the community and
    // data locks it only takes copies and shared records; the texts are made and the disk
    // written after both are released. On failure the flags and pending rows are put back, so
    // the next save writes them again, from the state as it then stands, and nothing is lost.
    core::Result<void, persist::IoError> save();

    // Installs the link to the forwarding unit; a second call replaces the first.
    void set_sfu(SfuLink link);

private:
    void apply_side_effects(const std::shared_ptr<const SequencedEvent>& sequenced);
    void sync_voice_permissions();
};

}  // namespace corvane::server
