/*
 * Turns a voice room's member list into per-participant forwarding settings for the SFU router and
 * applies them. Each member gets the streams it may send, plus the streams of the other present
 * members it watches. sync_sfu resends the whole room's settings after any change.
 */
#include "server/src/state_voice.hpp"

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
            // This is a linear search for each watched entry, so a room of n members costs up to n
            // squared comparisons. The watched user is matched by user id, but the router is given
            // that member's participant id.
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

}  // namespace corvane::server
