#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/ids.hpp"
#include "server/src/base/outgoing.hpp"
#include "sfu/src/packet.hpp"

namespace corvane::server {

// The forwarding unit numbers a source's stream as the source's value plus one.
enum class VideoSource : std::uint8_t { screen = 0, camera = 1 };

// A member's key package, immutable and shared: the room and every message that relays it point
// at one copy. The room's own also carries its `add_member` message, written once, which every
// new leader is handed in turn without a copy being made for it.
class KeyPackage {
public:
    KeyPackage() = default;
    KeyPackage(core::Bytes bytes)  // NOLINT: bytes are a key package
        : bytes_(std::make_shared<const core::Bytes>(std::move(bytes))) {}
    KeyPackage(std::initializer_list<std::uint8_t> bytes) : KeyPackage(core::Bytes(bytes)) {}

    const core::Bytes& bytes() const {
        static const core::Bytes kNone;
        return bytes_ ? *bytes_ : kNone;
    }
    // The written `add_member` message, when the room wrote one.
    const MessagePtr& message() const { return message_; }
    // The room's own copy, with its message: lent to whoever it is handed to.
    KeyPackage with_message(MessagePtr message) const {
        KeyPackage own = *this;
        own.message_ = message;
        own.holding_ = std::make_shared<const MessagePtr>(std::move(message));
        return own;
    }
    // The same bytes and message, given to the one it is sent to like any other message.
    KeyPackage given() const {
        KeyPackage copy = *this;
        copy.holding_.reset();
        return copy;
    }
    bool lent() const { return holding_ != nullptr; }
    // The way to the message while the room holds this package: it ends with the room's copy,
    // however many queues still hold the message itself.
    std::weak_ptr<const MessagePtr> loan() const { return holding_; }

    bool operator==(const KeyPackage& other) const { return bytes() == other.bytes(); }
    bool operator==(const core::Bytes& other) const { return bytes() == other; }

private:
    std::shared_ptr<const core::Bytes> bytes_;
    MessagePtr message_;
    // The room's own holding of its message, shared with no queue; none in a given copy.
    std::shared_ptr<const MessagePtr> holding_;
};

// A voice signalling message for one connection, sent inside the gateway's "voice" message.
// Key material (key packages, commits, welcomes) is opaque here: relayed byte for byte.
struct VoiceMessage {
    struct Ready {
        core::ChannelId channel = 0;
        std::string sfu;  // the forwarding unit's address as announced
        sfu::Ticket ticket{};
        std::uint32_t participant = 0;
        bool create_group = false;  // the joiner found the room empty and starts its group
        bool operator==(const Ready&) const = default;
    };
    struct Rejected {
        core::ChannelId channel = 0;
        std::string reason;
        bool operator==(const Rejected&) const = default;
    };
    struct AddMember {
        core::ChannelId channel = 0;
        core::UserId user = 0;
        KeyPackage key_package;
        bool operator==(const AddMember&) const = default;
    };
    struct RemoveMember {
        core::ChannelId channel = 0;
        core::UserId user = 0;
        bool operator==(const RemoveMember&) const = default;
    };
    struct Commit {
        core::ChannelId channel = 0;
        core::UserId sender = 0;
        core::Bytes commit;
        bool operator==(const Commit&) const = default;
    };
    struct Welcome {
        core::ChannelId channel = 0;
        core::Bytes welcome;
        bool operator==(const Welcome&) const = default;
    };
    struct CreateGroup {
        core::ChannelId channel = 0;
        bool operator==(const CreateGroup&) const = default;
    };
    struct Removed {
        core::ChannelId channel = 0;
        bool operator==(const Removed&) const = default;
    };
    struct Moved {
        core::ChannelId channel = 0;  // the channel the member was in
        core::ChannelId to = 0;
        bool operator==(const Moved&) const = default;
    };
    struct KeyframeRequest {
        core::ChannelId channel = 0;
        VideoSource source = VideoSource::screen;
        bool operator==(const KeyframeRequest&) const = default;
    };
    // The index is the kind's place in the wire table; never reorder.
    using Value = std::variant<Ready, Rejected, AddMember, RemoveMember, Commit, Welcome, CreateGroup, Removed,
                               Moved, KeyframeRequest>;

    Value value;

    template <class Kind>
        requires std::is_constructible_v<Value, Kind&&>
    VoiceMessage(Kind&& kind) : value(std::forward<Kind>(kind)) {}  // NOLINT: a kind is a VoiceMessage

    core::ChannelId channel() const {
        return std::visit([](const auto& m) { return m.channel; }, value);
    }
    bool operator==(const VoiceMessage&) const = default;
};

// Voice messages in the order they must be sent, each for one gateway connection.
using Addressed = std::vector<std::pair<std::uint64_t, VoiceMessage>>;

// True for an `add_member` that carries its room's own written message: the hand-over of what
// the room holds, which a connection is lent instead of given.
inline bool is_room_add_member(const VoiceMessage& message) {
    const auto* add = std::get_if<VoiceMessage::AddMember>(&message.value);
    return add && add->key_package.lent();
}

}  // namespace corvane::server
