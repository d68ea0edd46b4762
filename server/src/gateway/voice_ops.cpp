#include "server/src/gateway/voice_ops.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/src/voice_presence.hpp"
#include "server/src/gateway/client_message.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/voice/rooms.hpp"

namespace corvane::server::gateway {
namespace {

void reject(AppState& state, std::uint64_t connection, core::ChannelId channel, std::string reason) {
    Addressed answer;
    answer.emplace_back(connection, VoiceMessage::Rejected{channel, std::move(reason)});
    state.send_voice(std::move(answer));
}

// Voice for the link, then community for the rules, the voice state and the room: the voice
// state is committed before the room is joined, so other members may briefly see it before the
// place exists. An earlier place of the user or connection ends first, untold: the commit
// would otherwise find it naming another channel and tell it "removed". The join follows
// under the same community hold, so no commit in between can miss a right lost meanwhile. The
// hand-over of the earlier place and `ready` are posted as they are made: what the commit posts
// comes between them, in the order it was made.
void join_voice(AppState& state, std::uint64_t connection, core::UserId user, const ClientMessage::JoinVoice& join) {
    bool linked = false;
    {
        std::scoped_lock lock{state.voice_mutex};
        linked = state.voice.sfu.has_value();
    }
    if (!linked) {
        // Refused before any rule: with voice off, no voice state is ever recorded.
        reject(state, connection, join.channel, voice::VoiceError::not_configured().text());
        return;
    }
    core::Result<core::VoiceJoin, core::CoreError> granted = core::Err{core::CoreError::not_member()};
    voice::VoiceResult joined = core::Err{voice::VoiceError::not_configured()};
    {
        std::scoped_lock lock{state.community_mutex};
        granted = core::actions::join_voice(state.community, user,
                                            core::JoinVoiceRequest{join.channel, join.self_muted, join.self_deafened});
        if (granted) {
            {
                std::scoped_lock voice_lock{state.voice_mutex};
                state.voice.post(voice::end_earlier_place(state.voice, connection, user));
            }
            state.community_dirty = true;
            state.commit({granted->event});
            std::scoped_lock voice_lock{state.voice_mutex};
            joined = voice::join(state.voice, connection, user, join.channel, granted->muted, granted->deafened);
            if (joined) state.voice.post(std::exchange(joined.value(), {}));
        }
    }
    if (!granted) {
        // A place on another connection keeps its voice state; a leftover state without any
        // place goes.
        voice::clear_voice_state(state, user);
        reject(state, connection, join.channel, granted.error().message());
        return;
    }
    state.flush_voice();
    if (!joined) {
        voice::clear_voice_state(state, user);
        reject(state, connection, join.channel, joined.error().text());
    }
}

void update_voice_state(AppState& state, core::UserId user, const ClientMessage::UpdateVoiceState& update) {
    std::scoped_lock lock{state.community_mutex};
    auto event = core::actions::update_voice_state(
        state.community, user,
        core::VoiceStateRequest{update.self_muted, update.self_deafened, update.self_stream, update.self_video});
    if (!event) return;
    state.community_dirty = true;
    state.commit({std::move(*event)});
}

// The three signalling operations: decided under the voice lock, delivered after it.
template <class Operation>
void signal(AppState& state, Operation&& operation) {
    voice::VoiceResult result = core::Err{voice::VoiceError::not_in_channel()};
    {
        std::scoped_lock lock{state.voice_mutex};
        result = std::forward<Operation>(operation)(state.voice);
        if (result) state.voice.post(std::exchange(result.value(), {}));
    }
    voice::deliver_voice_signal(state, std::move(result));
}

}  // namespace

void handle_voice_op(AppState& state, std::uint64_t connection, core::UserId user, const ClientMessage& message) {
    std::visit(
        [&](const auto& op) {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, ClientMessage::JoinVoice>) {
                join_voice(state, connection, user, op);
            } else if constexpr (std::is_same_v<Op, ClientMessage::LeaveVoice>) {
                voice::leave_voice(state, connection);
            } else if constexpr (std::is_same_v<Op, ClientMessage::UpdateVoiceState>) {
                update_voice_state(state, user, op);
            } else if constexpr (std::is_same_v<Op, ClientMessage::WatchVideo>) {
                signal(state, [&](VoiceRooms& rooms) {
                    return voice::watch_video(rooms, connection, op.user, op.source, op.watching);
                });
            } else if constexpr (std::is_same_v<Op, ClientMessage::VoiceKeyPackage>) {
                signal(state, [&](VoiceRooms& rooms) {
                    return voice::forward_key_package(rooms, connection, op.channel, op.key_package);
                });
            } else if constexpr (std::is_same_v<Op, ClientMessage::VoiceCommit>) {
                signal(state, [&](VoiceRooms& rooms) {
                    std::optional<voice::Welcome> welcome;
                    if (op.welcome) welcome = voice::Welcome{op.welcome->user, op.welcome->welcome};
                    return voice::forward_commit(rooms, connection, op.channel, op.commit, welcome);
                });
            }
            // identify and heartbeat are the connection's own business, never passed here
        },
        message.value);
}

void leave_voice_on_close(AppState& state, std::uint64_t connection, core::UserId) {
    voice::leave_voice(state, connection);
}

}  // namespace corvane::server::gateway
