#pragma once

#include <optional>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// The gateway's request to join a voice channel.
struct JoinVoiceRequest {
    ChannelId channel = 0;
    bool self_muted = false;
    bool self_deafened = false;
    bool operator==(const JoinVoiceRequest&) const = default;
};

// The gateway's request to change the member's own voice flags.
struct VoiceStateRequest {
    bool self_muted = false;
    bool self_deafened = false;
    bool self_stream = false;
    bool self_video = false;
    bool operator==(const VoiceStateRequest&) const = default;
};

// A granted join: the event, and what the forwarding unit must enforce for the new participant.
// `muted` drops the member's audio, `deafened` sends them none; moderation and the SPEAK
// permission decide them, never the member's own flags.
struct VoiceJoin {
    VoiceStateChanged event;
    bool muted = false;
    bool deafened = false;
    bool operator==(const VoiceJoin&) const = default;
};

namespace actions {

Result<VoiceJoin, CoreError> join_voice(const Community& community, UserId user,
                                        const JoinVoiceRequest& request);

// Nothing when the member is in no voice channel or nothing would change. Streaming and video
// without the permission are switched off silently rather than refused.
std::optional<VoiceStateChanged> update_voice_state(const Community& community, UserId user,
                                                    const VoiceStateRequest& request);

}  // namespace actions
}  // namespace corvane::core
