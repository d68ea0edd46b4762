#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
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

#include "core/src/access.hpp"
#include "core/src/accounts.hpp"
#include "core/src/community.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/message.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/base/config.hpp"
#include "server/src/base/error.hpp"
#include "server/src/base/join.hpp"
#include "server/src/base/outgoing.hpp"
#include "server/src/base/records.hpp"
#include "server/src/base/seeded_hash.hpp"
#include "server/src/base/server_data.hpp"
#include "server/src/net/broadcast.hpp"
#include "server/src/net/queue.hpp"
#include "server/src/persist/io_error.hpp"
#include "server/src/persist/sections.hpp"
#include "server/src/persist/store.hpp"
#include "server/src/state/voice_rooms.hpp"

namespace corvane::server {

// Milliseconds since 1970 by the system clock, truncated; 0 for a clock set before 1970.
std::uint64_t now_ms();

inline constexpr std::size_t kEventSlots = 1024;
inline constexpr std::size_t kCommitLogLimit = 1000;

using EventChannel = net::Broadcast<SequencedEvent>;

// The points of a save after which it holds something taken from the state: the pending rows,
// then the change marks of the server data, the copies with every lock released, the mirror
// brought up to them, and the finished texts before the disk is written.
enum class SaveStep { pending_taken, data_taken, copied, mirrored, texts_made };

// Sending ends of the open gateway connections' outgoing queues.
using ConnectionSender = net::QueueSender<MessagePtr>;
using Connections = std::unordered_map<std::uint64_t, ConnectionSender>;

// The whole server state, shared by every connection task, the save and the voice tasks.
// Lock order: store, community, data, pending. voice may follow community but never data or
// pending; the forwarding unit's mutex only under voice. voice_send may follow community and
// precedes voice and connections: the sending of voice messages takes them, never the other way
// round. connections is a leaf: nothing but a queue's own mutex is ever taken while it is held,
// so the commit may take it under community to tell the voice places it ends. No lock is held
// across a co_await.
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
    // Held while the voice outbox is taken and its messages are put into the queues, so that
    // what one thread took first is also sent first.
    std::mutex voice_send_mutex;
    std::mutex connections_mutex;
    Connections connections;
    std::atomic<std::uint64_t> next_conn_id{1};
    std::atomic<bool> community_dirty{false};
    std::atomic<bool> data_dirty{false};
    // Digests whose last record is gone while the state on disk may still name them: a crash now
    // would bring the record back, so its blob waits for the save that writes the removal.
    // Under community_mutex.
    std::set<std::string> blobs_awaiting_save;
    // Set by a save from before it takes the dirty flags until its write has ended, cleared under
    // community_mutex: while it is set, what the disk holds is not yet known, so a blob whose
    // record is gone waits in blobs_awaiting_save, and the save's end takes it up.
    std::atomic<bool> save_writing{false};

    // Hands out the next id; ids never repeat.
    core::Id draw_id() { return next_id.fetch_add(1); }

    // Applies the events in order, keeps the server data and pending writes in step, publishes
    // each with the next sequence number, then brings the voice rooms in line: members who may
    // no longer be in their room's channel lose their place and their voice state (committed in
    // the same call), the others get their mute, deafen and stream rights pushed to the unit.
    // The caller holds community_mutex throughout and has set community_dirty.
    void commit(std::vector<core::Event> events);

    // Makes the first account the owner and commits its joining. Takes community_mutex itself.
    void set_owner(core::UserId user, core::Profile profile);

    // The user of the session whose digest matches the token. Takes data_mutex briefly.
    std::optional<core::UserId> session_user(std::string_view token);

    // Writes what changed since the last save in one transaction: the counters, the community
    // section when its flag is set, the server-data sections whose tables changed when that
    // flag is set, the pending rows. Under the community and data locks it only takes copies
    // and shared records; the texts are made and the disk written after both are released. On
    // failure, and when an exception breaks it off, the flags, change marks and pending rows
    // are put back, so the next save writes them again, from the state as it then stands, and
    // nothing is lost; an exception is passed on.
    // Given `remove_blobs`, a save that succeeded hands it, under the community lock, those of
    // blobs_awaiting_save that neither the state it wrote nor the state in memory names (all of
    // them when nothing has changed since its copy, those that waited for its write included);
    // the rest wait for a later save. Without it they all wait.
    using BlobRemoval = std::function<void(const std::set<std::string>& digests)>;
    core::Result<void, persist::IoError> save(const BlobRemoval& remove_blobs = {});
    // Called by the save at each step when set; under store_mutex. Tests throw from here to
    // show that a save broken off anywhere loses nothing.
    std::function<void(SaveStep)> save_probe;
    // Called on the files lane by a file upload once its blob is stored, before the request can
    // take it, when set. Tests hold the store here to give its request up meanwhile.
    std::function<void()> upload_stored_probe;

    // Installs the link to the forwarding unit; a second call replaces the first.
    void set_sfu(SfuLink link);

    // Posts the messages to the voice outbox and sends the outbox. For messages made without the
    // voice mutex; an operation under it posts to `voice.outbox` before it lets go, so that no
    // other operation's messages overtake its own. The caller holds neither voice nor voice_send.
    void send_voice(Addressed messages);
    // Puts what the voice outbox holds into the connections' queues, in order; messages for
    // connections that are gone are dropped. A hand-over's `add_member` messages are lent from the
    // room: a connection holds them only as its queue makes room, and not at all once the room has
    // let them go. Takes voice_send, voice briefly, then the connections registry, a leaf lock: the
    // caller may hold the community lock (the commit tells the places it ends), never voice.
    void flush_voice();
    // Called by a leave of voice, when set, after the voice mutex is released and before what the
    // leave made is sent. Tests run another operation here.
    std::function<void()> voice_leave_probe;

private:
    // The rest under store_mutex. The member tables as the last save copied them.
    persist::ServerDataMirror save_mirror_;
    // A save took the member tables' notes and did not bring them into the mirror: the next one
    // copies those tables whole.
    bool mirror_stale_ = false;
    // Sections whose tables changed but which no save has written since: a failed or broken-off
    // save, and a state just loaded, whose stored texts may not be the ones this build makes.
    persist::DataSections owed_sections_ = persist::kAllDataSections;

    // The last snapshot of who may see what, made at a view-changing event; under community_mutex.
    // The next one shares with it what did not change.
    std::shared_ptr<const core::Access> access_;
    // What the events applied since access_ was made changed in who may see what.
    core::Access::Changes access_changes_;

    void apply_side_effects(const std::shared_ptr<const SequencedEvent>& sequenced);
    std::vector<core::Event> sync_voice_access();
};

}  // namespace corvane::server
