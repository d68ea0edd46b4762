/*
 * Checks requests about encrypted member conversations against a community and turns valid ones
 * into events, without changing the community. Each action first resolves the caller through the
 * member map and, for an existing conversation, through joined_conversation. It then validates
 * sizes and returns the event that apply() records later. create_conversation builds the
 * participant list. send_encrypted_message wraps an opaque ciphertext as a message in the
 * conversation. post_commit admits a group change only at the conversation's current epoch.
 */
#include "core/src/conversations.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/src/names.hpp"
#include "core/src/utf8.hpp"

namespace corvane::core {
namespace {

// Opaque payloads must be non-empty and at most kMaxOpaqueBytes (262144) bytes, so an empty span
// and one of 262145 bytes both fail.
bool fits_opaque(std::size_t size) { return size >= 1 && size <= kMaxOpaqueBytes; }

// Participation is checked as for a channel: a conversation the caller is not in does not exist
// for them.
Result<const Conversation*, CoreError> joined_conversation(const Community& community, UserId user,
                                                           ConversationId id) {
    // A non-member gets not_member whatever conversation id is asked for.
    if (!community.members.contains(user)) return Err{CoreError::not_member()};
    const auto found = community.conversations.find(id);
    if (found == community.conversations.end() ||
        std::find(found->second.members.begin(), found->second.members.end(), user) ==
            found->second.members.end()) {
        // A missing conversation and one that does not list this user give the same
        // unknown_channel error, so the answer does not reveal whether the id exists.
        return Err{CoreError::unknown_channel(id)};
    }
    return &found->second;
}

}  // namespace

bool is_conversation_participant(const std::map<ConversationId, Conversation>& conversations,
                                 ConversationId conversation, UserId user) {
    // False for an unknown conversation id as well as for a non-participant; membership in the
    // community is not consulted here.
    const auto found = conversations.find(conversation);
    return found != conversations.end() &&
           std::find(found->second.members.begin(), found->second.members.end(), user) !=
               found->second.members.end();
}

namespace actions {

Result<ConversationCreated, CoreError> create_conversation(const Community& community, UserId creator,
                                                           ConversationId id,
                                                           std::span<const UserId> requested,
                                                           std::optional<std::string_view> title) {
    const auto own = community.members.find(creator);
    if (own == community.members.end()) return Err{CoreError::not_member()};
    // Bots cannot hold group keys on behalf of people, so they never take part.
    if (own->second.profile.bot) return Err{CoreError::bot_in_conversation(creator)};

    // The creator always comes first, so a creator listed again in requested is skipped by the
    // repeat check below like any other duplicate.
    std::vector<UserId> members{creator};
    for (const UserId user : requested) {
        if (std::find(members.begin(), members.end(), user) != members.end()) continue;
        const auto member = community.members.find(user);
        // An unknown or bot user fails the whole request at once, before the size check: with
        // twenty ids of which one is unknown, the answer is unknown_member, not
        // invalid_conversation_size.
        if (member == community.members.end()) return Err{CoreError::unknown_member(user)};
        if (member->second.profile.bot) return Err{CoreError::bot_in_conversation(user)};
        members.push_back(user);
    }
    // Counted after dropping repeats and with the creator included: requesting only oneself gives
    // 1 member and fails, and the creator plus ten others gives 11 and fails.
    if (members.size() < kMinConversationMembers || members.size() > kMaxConversationMembers) {
        return Err{CoreError::invalid_conversation_size()};
    }

    std::optional<std::string> stored_title;
    // An absent or all-whitespace title leaves the conversation untitled instead of failing; any
    // other title must pass validate_name, and the value it returns is stored.
    if (title && !utf8::trim(*title).empty()) {
        auto valid = validate_name(*title);
        if (!valid) return Err{valid.error()};
        stored_title = std::move(valid.value());
    }
    return ConversationCreated{creator, Conversation{id, std::move(members), std::move(stored_title), 0}};
}

Result<MessageCreated, CoreError> send_encrypted_message(const Community& community, UserId sender,
                                                         ConversationId conversation, MessageId message,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         TimeMs now_ms) {
    if (auto joined = joined_conversation(community, sender, conversation); !joined) {
        return Err{joined.error()};
    }
    // Checked after participation, so an oversized ciphertext from a non-participant still gets
    // unknown_channel.
    if (!fits_opaque(ciphertext.size())) return Err{CoreError::invalid_message_length()};
    MessageCreated event;
    event.message = message;
    // The conversation id goes into the message's channel field; that field is how the event
    // addresses a conversation.
    event.channel = conversation;
    event.author = sender;
    // The span only borrows the caller's buffer, so the bytes are copied into the event.
    event.body = MlsCiphertext{Bytes(ciphertext.begin(), ciphertext.end())};
    event.timestamp_ms = now_ms;
    return event;
}

Result<ConversationCommitted, CoreError> post_commit(const Community& community, UserId sender,
                                                     DeviceId device, ConversationId conversation,
                                                     std::uint64_t epoch,
                                                     std::span<const std::uint8_t> commit,
                                                     std::optional<std::span<const std::uint8_t>> welcome,
                                                     std::span<const DeviceId> added) {
    auto joined = joined_conversation(community, sender, conversation);
    if (!joined) return Err{joined.error()};
    // Staleness first: a client that lost the race must learn the current epoch even when its
    // commit is malformed as well.
    const std::uint64_t current = joined.value()->epoch;
    // With the conversation at epoch 4, a commit claiming epoch 3 or 5 is refused with
    // stale_epoch(4), whatever its size.
    if (epoch != current) return Err{CoreError::stale_epoch(current)};
    if (!fits_opaque(commit.size())) return Err{CoreError::invalid_message_length()};
    if (welcome && !fits_opaque(welcome->size())) return Err{CoreError::invalid_message_length()};
    // A welcome exists to bring added devices in; one without the other is a broken commit.
    if (welcome.has_value() == added.empty()) return Err{CoreError::invalid_message_length()};

    ConversationCommitted event;
    event.conversation = conversation;
    event.sender = sender;
    event.device = device;
    event.epoch = epoch;
    // Commit, welcome and added devices are all copied out of borrowed spans, so the event holds
    // its own data.
    event.commit.assign(commit.begin(), commit.end());
    if (welcome) event.welcome = Bytes(welcome->begin(), welcome->end());
    event.added.assign(added.begin(), added.end());
    return event;
}

}  // namespace actions
}  // namespace corvane::core
