#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/ids.hpp"
#include "server/src/state/voice_message.hpp"

namespace corvane::sfu {
class SharedRouter;
}

namespace corvane::server {

// The server's handle on the voice forwarding unit.
struct SfuLink {
    std::string public_addr;                   // announced to voice clients
    std::shared_ptr<sfu::SharedRouter> router;  // shared with the unit's datagram loop
};

struct VoiceMember {
    core::UserId user = 0;
    std::uint64_t connection = 0;
    std::set<std::pair<core::UserId, VideoSource>> watched;  // kept while the watched user is away
    std::uint32_t participant = 0;
    bool may_stream = false;
    bool may_video = false;
    bool in_group = false;  // the first member leads the room's encrypted group
    // As last pushed into the unit, so the commit pushes only what changed.
    bool muted = false;  // server-muted, server-deafened, or without SPEAK in the room's channel
    bool deafened = false;
};

struct VoiceRoom {
    std::vector<VoiceMember> members;  // join order
    std::map<core::UserId, KeyPackage> pending_key_packages;  // each with its written `add_member`
};

// What a leave or a move ended: whose place, in which room, on which connection.
struct VoiceLeave {
    core::UserId user = 0;
    core::ChannelId channel = 0;
    std::uint64_t connection = 0;
    Addressed messages;
};

// Guarded by the voice mutex. A connection is in at most one room, a user has at most one
// member entry over all rooms, and a room exists exactly while it has members.
struct VoiceRooms {
    std::optional<SfuLink> sfu;
    std::unordered_map<core::ChannelId, VoiceRoom> rooms;
    std::unordered_map<std::uint64_t, core::ChannelId> connection_rooms;
    // Connections whose place a moderator's move ended, with their user: the voice state already
    // names the target, and the connection answers for it until its client joins there. Its
    // close or leave clears the state, as the leave of a place would.
    std::unordered_map<std::uint64_t, core::UserId> moved;
    // Messages the operations made, in the order they made them, not yet sent. Filled under the
    // voice mutex by the operation that made them, so that two operations' messages keep their
    // order on every connection; AppState::flush_voice sends them once the mutex is released.
    Addressed outbox;

    void post(Addressed messages) {
        if (outbox.empty()) {
            outbox = std::move(messages);
        } else {
            for (auto& message : messages) outbox.push_back(std::move(message));
        }
    }

    // Ends the connection's place: its participant leaves the unit, and the first remaining member
    // gets the hand-over of the room's group. The caller holds the voice mutex. Here, below the
    // other room operations, so that the commit can end a place too.
    std::optional<VoiceLeave> leave(std::uint64_t connection);
    // Ends the places of all these connections at once: each room that lost any hands its group
    // over once, as it stands after all of them are gone, in the messages of its last leave here.
    std::vector<VoiceLeave> leave_together(const std::vector<std::uint64_t>& connections);

    // Forgets the moves whose voice state the user no longer owes to a connection: a join, or the
    // state cleared.
    void forget_moves_of(core::UserId user);

    // What one member's sync tells the unit: its allowed video streams and the (participant,
    // stream) pairs it watches among the given members.
    struct SfuSettings {
        std::uint32_t participant = 0;
        std::vector<std::uint8_t> streams;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> watching;
        bool operator==(const SfuSettings&) const = default;
    };
    static std::vector<SfuSettings> sfu_settings(const std::vector<VoiceMember>& members);

    // Pushes the members' allowed streams and watched streams into the unit. The caller holds
    // the voice mutex; the unit's own mutex is taken inside.
    static void sync_sfu(const std::vector<VoiceMember>& members, sfu::SharedRouter& router);
};

}  // namespace corvane::server
