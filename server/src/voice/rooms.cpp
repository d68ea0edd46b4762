/*
 * Keeps the per-channel voice rooms that gateway connections join, and relays the encrypted
 * group's signalling between a room's members. A join registers the participant with the SFU
 * router, appends a member to the channel's room and records the connection's channel in
 * connection_rooms, which member and watch_video later consult. The room's front member is its
 * leader: only it may forward commits, and key packages from members outside the group go to it.
 */
#include "server/src/voice/rooms.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "server/src/state/voice_json.hpp"
#include "sfu/src/router.hpp"

namespace corvane::server::voice {
namespace {

// Yields the room's end iterator when that connection holds no place there.
std::vector<VoiceMember>::iterator find_connection(VoiceRoom& room, std::uint64_t connection) {
    return std::ranges::find(room.members, connection, &VoiceMember::connection);
}

}  // namespace

std::string VoiceError::text() const {
    switch (kind_) {
        case Kind::not_configured: return "Voice ist auf diesem Server nicht eingerichtet";
        case Kind::sfu: return fmt::format("SFU: {}", detail_);
        case Kind::not_in_channel: return "nicht in diesem Voice-Kanal";
        case Kind::not_leader: return "nur der Leader darf die Gruppe ändern";
        case Kind::already_member: return "bereits Mitglied der Gruppe";
    }
    return {};
}

VoiceResult join(VoiceRooms& rooms, std::uint64_t connection, core::UserId user, core::ChannelId channel,
                 bool muted, bool deafened) {
    // This is checked before anything changes, so an unconfigured server leaves an earlier place
    // and any pending move untouched.
    if (!rooms.sfu || !rooms.sfu->router) return core::Err{VoiceError::not_configured()};
    // One place per user and per connection: the earlier one goes first, and the room it
    // leaves gets its hand-over before this connection hears `ready`. A move's pending state is
    // this join's now.
    Addressed messages = end_earlier_place(rooms, connection, user);
    rooms.forget_moves_of(user);

    // One ticket per join, drawn here and handed to the unit, which stores it as it is.
    const sfu::Ticket ticket = sfu::draw_ticket();
    sfu::SharedRouter& router = *rooms.sfu->router;
    const std::uint32_t participant = router.add_participant(channel, user, ticket);
    router.set_muted(participant, muted);
    router.set_deafened(participant, deafened);

    VoiceRoom& room = rooms.rooms[channel];
    VoiceMember joined;
    joined.user = user;
    joined.connection = connection;
    joined.participant = participant;
    // operator[] creates the room on the channel's first join, and an empty member list marks that
    // case. Example: the first joiner gets in_group true and sits at front(), where
    // forward_key_package and forward_commit look for the leader; a second joiner starts outside
    // the group until a welcome names it.
    joined.in_group = room.members.empty();  // the first member creates the room's group
    joined.muted = muted;
    joined.deafened = deafened;
    room.members.push_back(joined);
    // Every member's settings are resent, not only the newcomer's, so watched entries naming this
    // user, kept while the user was away, take effect again.
    VoiceRooms::sync_sfu(room.members, router);
    rooms.connection_rooms[connection] = channel;

    messages.emplace_back(connection, VoiceMessage::Ready{channel, rooms.sfu->public_addr, ticket, participant, joined.in_group});
    return messages;
}

Addressed end_earlier_place(VoiceRooms& rooms, std::uint64_t connection, core::UserId user) {
    std::optional<std::uint64_t> earlier;
    // Stops at the first member that matches by user or by connection, so one call ends at most
    // one place.
    for (const auto& [id, room] : rooms.rooms) {
        const auto found = std::ranges::find_if(
            room.members, [&](const VoiceMember& m) { return m.user == user || m.connection == connection; });
        if (found != room.members.end()) {
            earlier = found->connection;
            break;
        }
    }
    if (!earlier) return {};
    auto ended = rooms.leave(*earlier);
    return ended ? std::move(ended->messages) : Addressed{};
}

std::optional<VoiceLeave> move_user(VoiceRooms& rooms, core::UserId user, core::ChannelId to) {
    std::optional<std::uint64_t> connection;
    for (const auto& [id, room] : rooms.rooms) {
        // Matched by user only; the first room in iteration order that holds the user wins.
        const auto found = std::ranges::find(room.members, user, &VoiceMember::user);
        if (found != room.members.end()) {
            connection = found->connection;
            break;
        }
    }
    if (!connection) return std::nullopt;
    auto left = rooms.leave(*connection);
    if (!left) return std::nullopt;
    left->messages.emplace_back(*connection, VoiceMessage::Moved{left->channel, to});
    // Recorded so that leave_voice can clear the user's voice state if this connection goes before
    // joining the target. A second move of the same connection overwrites the entry.
    rooms.moved.insert_or_assign(*connection, user);
    return left;
}

std::vector<std::pair<std::uint64_t, core::ChannelId>> connections_of(const VoiceRooms& rooms, core::UserId user) {
    std::vector<std::pair<std::uint64_t, core::ChannelId>> found;
    for (const auto& [channel, room] : rooms.rooms) {
        for (const auto& m : room.members) {
            if (m.user == user) found.emplace_back(m.connection, channel);
        }
    }
    return found;
}

std::optional<std::uint64_t> connection_of_participant(const VoiceRooms& rooms, std::uint32_t participant) {
    for (const auto& [channel, room] : rooms.rooms) {
        const auto found = std::ranges::find(room.members, participant, &VoiceMember::participant);
        if (found != room.members.end()) return found->connection;
    }
    return std::nullopt;
}

bool holds_place(const VoiceRooms& rooms, core::UserId user) {
    return std::ranges::any_of(rooms.rooms, [&](const auto& entry) {
        return std::ranges::find(entry.second.members, user, &VoiceMember::user) != entry.second.members.end();
    });
}

core::Result<VoiceRoom*, VoiceError> member(VoiceRooms& rooms, std::uint64_t connection, core::ChannelId channel) {
    const auto entry = rooms.connection_rooms.find(connection);
    // The connection must be recorded for exactly this channel, and the room must still exist.
    if (entry == rooms.connection_rooms.end() || entry->second != channel) {
        return core::Err{VoiceError::not_in_channel()};
    }
    const auto room = rooms.rooms.find(channel);
    if (room == rooms.rooms.end()) return core::Err{VoiceError::not_in_channel()};
    return &room->second;
}

VoiceResult forward_key_package(VoiceRooms& rooms, std::uint64_t connection, core::ChannelId channel,
                                const core::Bytes& key_package) {
    auto found_room = member(rooms, connection, channel);
    if (!found_room) return core::Err{found_room.error()};
    VoiceRoom& room = *found_room.value();
    const auto sender = find_connection(room, connection);
    if (sender == room.members.end()) return core::Err{VoiceError::not_in_channel()};
    // A member already in the group has no package to offer, so pending_key_packages only ever
    // receives entries for members outside the group.
    if (sender->in_group) return core::Err{VoiceError::already_member()};
    // Written once here, the room's copy is what every later hand-over lends its new leader.
    KeyPackage stored{key_package};
    stored = stored.with_message(write_voice(VoiceMessage::AddMember{channel, sender->user, stored}));
    Addressed messages;
    const VoiceMember& leader = room.members.front();
    if (leader.in_group) {
        // Given, not lent: a leader that stops reading these is closed at its queue's limit.
        messages.emplace_back(leader.connection,
                              VoiceMessage::AddMember{channel, sender->user, stored.given()});
    }
    // Keyed by user, so a second package from the same user replaces the first. It stays until a
    // commit's welcome names that user.
    room.pending_key_packages.insert_or_assign(sender->user, std::move(stored));
    return messages;
}

VoiceResult forward_commit(VoiceRooms& rooms, std::uint64_t connection, core::ChannelId channel,
                           const core::Bytes& commit, const std::optional<Welcome>& welcome) {
    auto found_room = member(rooms, connection, channel);
    if (!found_room) return core::Err{found_room.error()};
    VoiceRoom& room = *found_room.value();
    // Only the front member may commit, and only once it is in the group; any other sender, or a
    // leader still outside, gets not_leader.
    if (room.members.empty() || !room.members.front().in_group || room.members.front().connection != connection) {
        return core::Err{VoiceError::not_leader()};
    }
    const core::UserId leader = room.members.front().user;
    Addressed messages;
    for (const auto& m : room.members) {
        // The leader is skipped because it made the commit, and members outside the group are
        // skipped because they are not yet in it.
        if (m.in_group && m.connection != connection) {
            messages.emplace_back(m.connection, VoiceMessage::Commit{channel, leader, commit});
        }
    }
    // A welcome counts only for a member who asked to join with a key package and is not yet
    // in; anything else would let the leader's client move members the server never saw ask.
    if (welcome && room.pending_key_packages.erase(welcome->user) > 0) {
        const auto joiner = std::ranges::find_if(
            room.members, [&](const VoiceMember& m) { return m.user == welcome->user && !m.in_group; });
        // The pending package is erased even when no member outside the group has that user, so
        // such a welcome is dropped and cannot be replayed.
        if (joiner != room.members.end()) {
            joiner->in_group = true;
            messages.emplace_back(joiner->connection, VoiceMessage::Welcome{channel, welcome->welcome});
        }
    }
    return messages;
}

VoiceResult watch_video(VoiceRooms& rooms, std::uint64_t connection, core::UserId watched, VideoSource source,
                        bool watching) {
    const auto entry = rooms.connection_rooms.find(connection);
    if (entry == rooms.connection_rooms.end()) return core::Err{VoiceError::not_in_channel()};
    const core::ChannelId channel = entry->second;
    const auto found_room = rooms.rooms.find(channel);
    if (found_room == rooms.rooms.end()) return core::Err{VoiceError::not_in_channel()};
    VoiceRoom& room = found_room->second;
    const auto target = std::ranges::find(room.members, watched, &VoiceMember::user);
    if (target == room.members.end()) return core::Err{VoiceError::not_in_channel()};
    const auto watcher = find_connection(room, connection);
    if (watcher == room.members.end()) return core::Err{VoiceError::not_in_channel()};
    // Watching oneself changes nothing and returns no messages.
    if (watcher->user == watched) return Addressed{};

    const std::pair<core::UserId, VideoSource> stream{watched, source};
    if (watching) {
        // A repeated watch, or an unwatch of a stream not watched, returns early, so the router is
        // not resynced for nothing.
        if (!watcher->watched.insert(stream).second) return Addressed{};
    } else {
        if (watcher->watched.erase(stream) == 0) return Addressed{};
    }
    // Skipped when no router is configured; the watch set is still updated and is used at the next
    // sync.
    if (rooms.sfu && rooms.sfu->router) VoiceRooms::sync_sfu(room.members, *rooms.sfu->router);

    Addressed messages;
    // Example: watching the screen of a member whose may_stream is false yields no keyframe
    // request, though the watch is still recorded.
    const bool may_send = source == VideoSource::screen ? target->may_stream : target->may_video;
    // A new watcher cannot decode until the next keyframe, so the sender is asked for one now.
    if (watching && may_send) messages.emplace_back(target->connection, VoiceMessage::KeyframeRequest{channel, source});
    return messages;
}

}  // namespace corvane::server::voice
