#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// Ciphertexts, commits and welcomes: opaque, but bounded so one client cannot bloat the log.
inline constexpr std::size_t kMaxOpaqueBytes = 262144;
inline constexpr std::size_t kMinConversationMembers = 2;
inline constexpr std::size_t kMaxConversationMembers = 10;

bool is_conversation_participant(const std::map<ConversationId, Conversation>& conversations,
                                 ConversationId conversation, UserId user);

namespace actions {

// A new conversation of the creator and the requested members (repeats dropped), at epoch 0.
Result<ConversationCreated, CoreError> create_conversation(const Community& community, UserId creator,
                                                           ConversationId id,
                                                           std::span<const UserId> requested,
                                                           std::optional<std::string_view> title);

Result<MessageCreated, CoreError> send_encrypted_message(const Community& community, UserId sender,
                                                         ConversationId conversation, MessageId message,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         TimeMs now_ms);

// Accepts one commit per epoch: it must be made in the current epoch, so of two competing
// commits only the first gets through and the other is told the epoch to catch up to.
Result<ConversationCommitted, CoreError> post_commit(const Community& community, UserId sender,
                                                     DeviceId device, ConversationId conversation,
                                                     std::uint64_t epoch,
                                                     std::span<const std::uint8_t> commit,
                                                     std::optional<std::span<const std::uint8_t>> welcome,
                                                     std::span<const DeviceId> added);

}  // namespace actions
}  // namespace corvane::core
