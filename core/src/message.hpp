#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/emoji_key.hpp"
#include "core/src/ids.hpp"

namespace corvane::core {

// Messages and commit logs live beside the community, not in it.

struct Plaintext {
    std::string text;
    bool operator==(const Plaintext&) const = default;
};

// Opaque to the server: only clients hold the group keys.
struct MlsCiphertext {
    Bytes data;
    bool operator==(const MlsCiphertext&) const = default;
};

// Channels carry plaintext, conversations ciphertext.
using MessageBody = std::variant<Plaintext, MlsCiphertext>;

struct Attachment {
    FileId id = 0;
    std::string name;
    std::string content_type;
    std::uint64_t size = 0;

    bool operator==(const Attachment&) const = default;
};

struct Reaction {
    EmojiKey emoji;
    std::vector<UserId> users;

    bool operator==(const Reaction&) const = default;
};

struct Message {
    MessageId id = 0;
    ChannelId channel = 0;  // a text channel or a conversation
    UserId author = 0;
    MessageBody body;
    std::vector<Attachment> attachments;
    TimeMs timestamp_ms = 0;
    std::vector<UserId> mentions;  // members only, first appearance order
    bool mention_everyone = false;
    std::vector<Reaction> reactions;  // one per distinct emoji

    bool operator==(const Message&) const = default;
};

struct CommitEntry {
    std::uint64_t epoch = 0;  // the conversation's epoch when the commit was accepted
    UserId sender = 0;
    DeviceId device = 0;
    Bytes commit;
    std::optional<Bytes> welcome;  // present exactly when `added` is not empty
    std::vector<DeviceId> added;

    bool operator==(const CommitEntry&) const = default;
};

}  // namespace corvane::core
