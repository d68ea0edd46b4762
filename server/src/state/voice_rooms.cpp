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

namespace {

// A member whose place ended, as the hand-over needs it.
struct Ended {
    core::UserId user = 0;
    bool in_group = false;
    bool led = false;
};

// The hand-over of a room that has lost the `ended` members (in their old order) and still has
// members; every message goes to the first of them, who leads the group from now on.
Addressed hand_over(VoiceRoom& room, core::ChannelId channel, const std::vector<Ended>& ended) {
    Addressed messages;
    VoiceMember& first = room.members.front();
    if (!first.in_group) {
        first.in_group = true;
        room.pending_key_packages.erase(first.user);
        messages.emplace_back(first.connection, VoiceMessage::CreateGroup{channel});
    } else {
        for (const auto& gone : ended) {
            if (gone.in_group) messages.emplace_back(first.connection, VoiceMessage::RemoveMember{channel, gone.user});
        }
    }
    if (std::ranges::any_of(ended, &Ended::led)) {
        // Members still waiting were known only to the old leader; the new one adds them. Each
        // message carries the room's own copy, so no connection is given bytes of its own.
        for (const auto& [user, key_package] : room.pending_key_packages) {
            messages.emplace_back(first.connection, VoiceMessage::AddMember{channel, user, key_package});
        }
    }
    return messages;
}

}  // namespace

std::vector<VoiceLeave> VoiceRooms::leave_together(const std::vector<std::uint64_t>& connections) {
    std::vector<VoiceLeave> left;
    // Per room, what ended there, and the leave that carries its hand-over.
    std::unordered_map<core::ChannelId, std::pair<std::vector<Ended>, std::size_t>> ended_in;
    sfu::SharedRouter* router = sfu && sfu->router ? sfu->router.get() : nullptr;
    for (const auto connection : connections) {
        const auto entry = connection_rooms.find(connection);
        if (entry == connection_rooms.end()) continue;
        const core::ChannelId channel = entry->second;
        connection_rooms.erase(entry);
        const auto found_room = rooms.find(channel);
        if (found_room == rooms.end()) continue;
        VoiceRoom& room = found_room->second;
        const auto found = std::ranges::find(room.members, connection, &VoiceMember::connection);
        if (found == room.members.end()) continue;

        auto& [ended, last] = ended_in[channel];
        // Whether it led counts among the members that were there before this call.
        const bool led = found == room.members.begin() && std::ranges::none_of(ended, &Ended::led);
        ended.push_back(Ended{found->user, found->in_group, led});
        if (router) router->remove_participant(found->participant);
        room.pending_key_packages.erase(found->user);
        last = left.size();
        left.push_back(VoiceLeave{found->user, channel, connection, {}});
        room.members.erase(found);
    }
    for (auto& [channel, ended] : ended_in) {
        const auto found_room = rooms.find(channel);
        VoiceRoom& room = found_room->second;
        if (room.members.empty()) {
            rooms.erase(found_room);
            continue;
        }
        if (router) sync_sfu(room.members, *router);
        left[ended.second].messages = hand_over(room, channel, ended.first);
    }
    return left;
}

std::optional<VoiceLeave> VoiceRooms::leave(std::uint64_t connection) {
    auto left = leave_together({connection});
    if (left.empty()) return std::nullopt;
    return std::move(left.front());
}

void VoiceRooms::forget_moves_of(core::UserId user) {
    std::erase_if(moved, [user](const auto& entry) { return entry.second == user; });
}

}  // namespace corvane::server
