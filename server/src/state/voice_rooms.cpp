#include "server/src/state/voice_rooms.hpp"

#include <algorithm>

#include "sfu/src/router.hpp"

namespace corvane::server {

std::vector<VoiceRooms::SfuSettings> VoiceRooms::sfu_settings(const std::vector<VoiceMember>& members) {
    std::vector<SfuSettings> all;
    all.reserve(members.size());
    for (const auto& member : members) {
        SfuSettings settings{member.participant, {}, {}};
        if (member.may_stream) settings.streams.push_back(1);
        if (member.may_video) settings.streams.push_back(2);
        for (const auto& [user, source] : member.watched) {
            // A watched user who left the room is skipped but remembered for when they return.
            const auto watched = user;  // a named copy: older compilers cannot capture a binding
            auto sender = std::find_if(members.begin(), members.end(), [&](const VoiceMember& m) { return m.user == watched; });
            if (sender == members.end()) continue;
            settings.watching.emplace_back(sender->participant, static_cast<std::uint8_t>(static_cast<int>(source) + 1));
        }
        all.push_back(std::move(settings));
    }
    return all;
}

void VoiceRooms::sync_sfu(const std::vector<VoiceMember>& members, sfu::SharedRouter& router) {
    for (const auto& settings : sfu_settings(members)) {
        router.set_streams(settings.participant, settings.streams);
        std::vector<sfu::WatchedStream> watching;
        watching.reserve(settings.watching.size());
        for (const auto& [sender, stream] : settings.watching) watching.push_back(sfu::WatchedStream{sender, stream});
        router.set_watching(settings.participant, watching);
    }
}

std::optional<VoiceLeave> VoiceRooms::leave(std::uint64_t connection) {
    const auto entry = connection_rooms.find(connection);
    if (entry == connection_rooms.end()) return std::nullopt;
    const core::ChannelId channel = entry->second;
    connection_rooms.erase(entry);
    const auto found_room = rooms.find(channel);
    if (found_room == rooms.end()) return std::nullopt;
    VoiceRoom& room = found_room->second;
    const auto found = std::ranges::find(room.members, connection, &VoiceMember::connection);
    if (found == room.members.end()) return std::nullopt;

    const VoiceMember gone = *found;
    const bool was_leader = found == room.members.begin();
    room.members.erase(found);
    room.pending_key_packages.erase(gone.user);

    sfu::SharedRouter* router = sfu && sfu->router ? sfu->router.get() : nullptr;
    if (router) router->remove_participant(gone.participant);

    VoiceLeave left{gone.user, channel, connection, {}};
    if (room.members.empty()) {
        rooms.erase(found_room);
        return left;
    }
    if (router) sync_sfu(room.members, *router);

    // The hand-over goes to the first remaining member, who leads the group from now on.
    VoiceMember& first = room.members.front();
    if (!first.in_group) {
        first.in_group = true;
        room.pending_key_packages.erase(first.user);
        left.messages.emplace_back(first.connection, VoiceMessage::CreateGroup{channel});
    } else if (gone.in_group) {
        left.messages.emplace_back(first.connection, VoiceMessage::RemoveMember{channel, gone.user});
    }
    if (was_leader) {
        // Members still waiting were known only to the old leader; the new one adds them.
        for (const auto& [user, key_package] : room.pending_key_packages) {
            left.messages.emplace_back(first.connection, VoiceMessage::AddMember{channel, user, key_package});
        }
    }
    return left;
}

void VoiceRooms::forget_moves_of(core::UserId user) {
    std::erase_if(moved, [user](const auto& entry) { return entry.second == user; });
}

}  // namespace corvane::server
