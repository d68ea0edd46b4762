#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/ids.hpp"
#include "core/src/result.hpp"
#include "server/src/state/voice_rooms.hpp"

namespace corvane::server {
class AppState;
}

// Admitting gateway connections to voice rooms, moving them out, and relaying the signalling
// of each room's encrypted group; the leave of one place is with the rooms' records. Every
// operation here runs wholly under the voice mutex and only collects messages; the caller posts
// them to the voice outbox before it releases the mutex and sends the outbox afterwards.
namespace corvane::server::voice {

class VoiceError {
public:
    enum class Kind : std::uint8_t { not_configured, sfu, not_in_channel, not_leader, already_member };

    static VoiceError not_configured() { return VoiceError{Kind::not_configured, {}}; }
    static VoiceError sfu(std::string text) { return VoiceError{Kind::sfu, std::move(text)}; }
    static VoiceError not_in_channel() { return VoiceError{Kind::not_in_channel, {}}; }
    static VoiceError not_leader() { return VoiceError{Kind::not_leader, {}}; }
    static VoiceError already_member() { return VoiceError{Kind::already_member, {}}; }

    Kind kind() const { return kind_; }
    // The German text clients and the log see.
    std::string text() const;
    bool operator==(const VoiceError&) const = default;

private:
    VoiceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

using VoiceResult = core::Result<Addressed, VoiceError>;

struct Welcome {
    core::UserId user = 0;
    core::Bytes welcome;
};

// The caller has checked that the user may join this voice channel and has committed the
// voice state. `muted`: server-muted, server-deafened or without SPEAK there; `deafened`:
// server-deafened. An earlier place of the same user or connection is ended first.
VoiceResult join(VoiceRooms& rooms, std::uint64_t connection, core::UserId user, core::ChannelId channel,
                 bool muted, bool deafened);
// Ends the one earlier place of this user or this connection, if any, without telling it: a
// join does this first. Its hand-over for the room it leaves is the result.
Addressed end_earlier_place(VoiceRooms& rooms, std::uint64_t connection, core::UserId user);
// Ends the user's place and tells its connection where to go; the client joins there itself.
// Until it does, the connection answers for the voice state that names the target.
std::optional<VoiceLeave> move_user(VoiceRooms& rooms, core::UserId user, core::ChannelId to);
// (connection, channel) of every place the user holds.
std::vector<std::pair<std::uint64_t, core::ChannelId>> connections_of(const VoiceRooms& rooms, core::UserId user);
// The connection whose participant in the unit has this id, if it still holds a place.
std::optional<std::uint64_t> connection_of_participant(const VoiceRooms& rooms, std::uint32_t participant);
bool holds_place(const VoiceRooms& rooms, core::UserId user);

// The room of `channel`, when the connection is in it.
core::Result<VoiceRoom*, VoiceError> member(VoiceRooms& rooms, std::uint64_t connection, core::ChannelId channel);
VoiceResult forward_key_package(VoiceRooms& rooms, std::uint64_t connection, core::ChannelId channel,
                                const core::Bytes& key_package);
VoiceResult forward_commit(VoiceRooms& rooms, std::uint64_t connection, core::ChannelId channel,
                           const core::Bytes& commit, const std::optional<Welcome>& welcome);
VoiceResult watch_video(VoiceRooms& rooms, std::uint64_t connection, core::UserId watched, VideoSource source,
                        bool watching);

// Takes one gateway connection out of its voice room, tells the room, and clears the user's
// voice state; likewise for a connection that a move took out of its room and that has not
// joined the target yet. With a participant, only while the connection's place is still that
// participant's; otherwise nothing changes. Takes voice, then voice_send, then community with
// voice inside it.
void leave_voice(AppState& state, std::uint64_t connection, std::optional<std::uint32_t> participant = std::nullopt);
// Commits that the user is in no voice channel, when the community still says otherwise and no
// place of the user's is left: a place held now is a newer join's, whose state this must not
// undo. Takes the community lock, and the voice lock inside it, itself.
void clear_voice_state(AppState& state, core::UserId user);
// Sends what a signalling operation produced (the operation may have posted it already, under the
// voice mutex), or logs its refusal; the client gets no answer.
void deliver_voice_signal(AppState& state, VoiceResult result);

}  // namespace corvane::server::voice
