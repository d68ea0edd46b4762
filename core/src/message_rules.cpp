/*
 * Two checks that only read the community and return either an error or what to do.
 * check_plain_message accepts or refuses a plaintext channel message, and set_reaction turns an
 * add or remove request into at most one event. Neither changes any state: the event is returned,
 * not applied.
 */
#include "core/src/message_rules.hpp"

#include <algorithm>

#include "core/src/emoji_key_parse.hpp"
#include "core/src/utf8.hpp"

namespace corvane::core::actions {

Result<void, CoreError> check_plain_message(const Community& community, UserId user, ChannelId channel,
                                            std::string_view text, bool has_attachments) {
    const Permissions needed = Permissions::VIEW_CHANNEL | Permissions::SEND_MESSAGES;
    // Permission is checked first, so a user without rights in a conversation gets the permission
    // error rather than encryption_required.
    if (auto allowed = community.require_channel_permission(user, channel, needed); !allowed) {
        return allowed;
    }
    // The server cannot read conversation keys, so it must never hold their plaintext.
    if (community.conversations.contains(channel)) return Err{CoreError::encryption_required()};
    // White space alone needs an attachment to pass. The length limit counts the scalars of the
    // untrimmed text, so padding counts toward the 4000.
    if (utf8::trim(text).empty() && !has_attachments) return Err{CoreError::invalid_message_length()};
    if (utf8::count_scalars(text) > kMaxMessageChars) return Err{CoreError::invalid_message_length()};
    return {};
}

Result<std::optional<Event>, ReactionRefusal> set_reaction(const Community& community,
                                                           std::span<const Message> messages,
                                                           UserId user, ChannelId channel,
                                                           MessageId message, std::string_view emoji,
                                                           ReactionChange change) {
    const auto key = parse_emoji_key(emoji);
    if (!key) return Err{ReactionRefusal{CoreError::invalid_emoji()}};
    // Visibility is tested alone first, so a caller who cannot see the channel gets ChannelHidden
    // and never a permission error that would confirm the channel exists.
    if (!community.channel_permissions(user, channel).contains(Permissions::VIEW_CHANNEL)) {
        return Err{ReactionRefusal{ChannelHidden{channel}}};
    }
    const bool adding = change == ReactionChange::add;
    // ADD_REACTIONS is demanded only when adding, so a user can still withdraw a reaction after
    // losing that flag.
    Permissions needed = Permissions::VIEW_CHANNEL | Permissions::READ_HISTORY;
    if (adding) needed |= Permissions::ADD_REACTIONS;
    if (auto allowed = community.require_channel_permission(user, channel, needed); !allowed) {
        return Err{ReactionRefusal{allowed.error()}};
    }
    // Removing a reaction of a deleted emoji stays possible, so it can be cleaned up.
    if (adding && key->kind == EmojiKey::Kind::custom && !community.emojis.contains(key->id)) {
        return Err{ReactionRefusal{CoreError::invalid_emoji()}};
    }
    // New messages are the ones reacted to; search from the newest end.
    const auto found = std::find_if(messages.rbegin(), messages.rend(),
                                    [&](const Message& m) { return m.id == message; });
    if (found == messages.rend()) return Err{ReactionRefusal{CoreError::unknown_message(message)}};

    const auto& reactions = found->reactions;
    const auto reaction = std::find_if(reactions.begin(), reactions.end(),
                                       [&](const Reaction& r) { return r.emoji == *key; });
    const bool has_reacted =
        reaction != reactions.end() &&
        std::find(reaction->users.begin(), reaction->users.end(), user) != reaction->users.end();

    std::optional<Event> event;
    if (adding && !has_reacted) {
        // The cap applies only when this emoji would open a new entry. With 20 distinct emojis,
        // joining one of them passes and a 21st emoji is refused.
        if (reaction == reactions.end() && reactions.size() >= kMaxReactionsPerMessage) {
            return Err{ReactionRefusal{CoreError::too_many_reactions()}};
        }
        event = ReactionAdded{message, channel, user, *key};
    } else if (!adding && has_reacted) {
        event = ReactionRemoved{message, channel, user, *key};
    }
    // Empty when nothing changes: adding twice or removing an absent reaction succeeds with no
    // event.
    return event;
}

}  // namespace corvane::core::actions
