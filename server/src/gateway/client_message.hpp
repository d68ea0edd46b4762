#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/ids.hpp"
#include "core/src/result.hpp"
#include "server/src/state/voice_message.hpp"

namespace corvane::server::gateway {

// The event families a connection subscribes to in identify; bits above these have no effect.
struct Intents {
    static constexpr std::uint32_t MEMBERS = 0x1;
    static constexpr std::uint32_t ROLES = 0x2;
    static constexpr std::uint32_t CHANNELS = 0x4;
    static constexpr std::uint32_t MESSAGES = 0x8;
    static constexpr std::uint32_t VOICE_STATES = 0x10;
    static constexpr std::uint32_t SERVER = 0x20;
    static constexpr std::uint32_t INVITES = 0x40;
    static constexpr std::uint32_t FILES = 0x80;
    static constexpr std::uint32_t EMOJIS = 0x100;
    static constexpr std::uint32_t kAll = 0x1ff;
};

// What one text frame from a client says.
struct ClientMessage {
    struct Identify {
        std::uint16_t protocol_version = 0;
        std::string token;
        std::uint32_t intents = 0;  // as sent, high bits included
        bool operator==(const Identify&) const = default;
    };
    struct Heartbeat {
        std::optional<std::uint64_t> last_seq;
        bool operator==(const Heartbeat&) const = default;
    };
    struct JoinVoice {
        core::ChannelId channel = 0;
        bool self_muted = false;
        bool self_deafened = false;
        bool operator==(const JoinVoice&) const = default;
    };
    struct LeaveVoice {
        bool operator==(const LeaveVoice&) const = default;
    };
    struct UpdateVoiceState {
        bool self_muted = false;
        bool self_deafened = false;
        bool self_stream = false;
        bool self_video = false;
        bool operator==(const UpdateVoiceState&) const = default;
    };
    struct WatchVideo {
        core::UserId user = 0;
        VideoSource source = VideoSource::screen;
        bool watching = false;
        bool operator==(const WatchVideo&) const = default;
    };
    struct VoiceKeyPackage {
        core::ChannelId channel = 0;
        core::Bytes key_package;
        bool operator==(const VoiceKeyPackage&) const = default;
    };
    // The member who is to receive a welcome, and the welcome itself.
    struct Welcome {
        core::UserId user = 0;
        core::Bytes welcome;
        bool operator==(const Welcome&) const = default;
    };
    struct VoiceCommit {
        core::ChannelId channel = 0;
        core::Bytes commit;
        std::optional<Welcome> welcome;
        bool operator==(const VoiceCommit&) const = default;
    };
    // The index is the op's place in the op table; never reorder.
    using Value = std::variant<Identify, Heartbeat, JoinVoice, LeaveVoice, UpdateVoiceState, WatchVideo,
                               VoiceKeyPackage, VoiceCommit>;

    Value value;

    template <class Op>
        requires std::is_constructible_v<Value, Op&&>
    ClientMessage(Op&& op) : value(std::forward<Op>(op)) {}  // NOLINT: an op is a ClientMessage

    bool operator==(const ClientMessage&) const = default;

    // The variant index of an op name: exact bytes, case-sensitive.
    static std::optional<std::size_t> op_index(std::string_view name);
};

// Why a text was refused. Kept for tests and debugging only: the client is answered alike for
// every reason, and the reason is never logged, so a client cannot probe the reader.
using ReadFailure = std::string;

// Reads one text frame strictly; any rule broken refuses the whole text.
core::Result<ClientMessage, ReadFailure> read_client_message(std::string_view text);

}  // namespace corvane::server::gateway
