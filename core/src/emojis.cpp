/*
 * Holds the rules for a community's custom emojis: name lookup, name validation, and create,
 * rename and delete actions. Each action checks the actor and returns the event for apply()
 * without changing the community. Each one first calls require_manage_emojis, which reports
 * not_member before missing_permission.
 */
#include "core/src/emojis.hpp"

#include <algorithm>
#include <string>

namespace corvane::core {
namespace {

Result<void, CoreError> require_manage_emojis(const Community& community, UserId actor) {
    if (!community.members.contains(actor)) return Err{CoreError::not_member()};
    // Checked against base permissions only, with no channel overrides involved.
    if (!community.base_permissions(actor).contains(Permissions::MANAGE_EMOJIS)) {
        return Err{CoreError::missing_permission(Permissions::MANAGE_EMOJIS)};
    }
    return {};
}

}  // namespace

const Emoji* emoji_by_name(const Community& community, std::string_view name) {
    // The map iterates in ascending id order, so the first match is the lowest id; each call scans
    // linearly.
    for (const auto& [id, emoji] : community.emojis) {
        if (emoji.name == name) return &emoji;
    }
    return nullptr;
}

bool is_valid_emoji_name(std::string_view name) {
    // Sizes are bytes, which equal characters here because only ASCII passes the filter below.
    if (name.size() < kMinEmojiNameChars || name.size() > kMaxEmojiNameChars) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

namespace actions {

Result<EmojiCreated, CoreError> create_emoji(const Community& community, UserId actor, EmojiId id,
                                             std::string_view name, FileId file) {
    if (auto allowed = require_manage_emojis(community, actor); !allowed) return Err{allowed.error()};
    if (!is_valid_emoji_name(name)) return Err{CoreError::invalid_emoji_name()};
    // The name before the limit: a taken name is the more useful thing to tell.
    if (emoji_by_name(community, name)) return Err{CoreError::emoji_name_taken()};
    // The count before creation must be below the limit: with max_emojis 50 and 50 emojis present,
    // the request is refused.
    if (community.emojis.size() >= community.settings.max_emojis) return Err{CoreError::too_many_emojis()};
    return EmojiCreated{actor, Emoji{id, std::string{name}, file, false, actor}};
}

Result<EmojiUpdated, CoreError> rename_emoji(const Community& community, UserId actor, EmojiId emoji,
                                             std::string_view name) {
    if (auto allowed = require_manage_emojis(community, actor); !allowed) return Err{allowed.error()};
    const auto found = community.emojis.find(emoji);
    // Existence is checked before the name, so an unknown id reports unknown_emoji even when the
    // new name is also invalid.
    if (found == community.emojis.end()) return Err{CoreError::unknown_emoji(emoji)};
    if (!is_valid_emoji_name(name)) return Err{CoreError::invalid_emoji_name()};
    // Renaming an emoji to its own current name is allowed; only another emoji holding the name
    // conflicts.
    if (const Emoji* same = emoji_by_name(community, name); same && same->id != emoji) {
        return Err{CoreError::emoji_name_taken()};
    }
    // Copies the stored emoji so its id, file and other fields carry over unchanged into the
    // update event.
    Emoji renamed = found->second;
    renamed.name = std::string{name};
    return EmojiUpdated{actor, std::move(renamed)};
}

Result<EmojiDeleted, CoreError> delete_emoji(const Community& community, UserId actor, EmojiId emoji) {
    if (auto allowed = require_manage_emojis(community, actor); !allowed) return Err{allowed.error()};
    if (!community.emojis.contains(emoji)) return Err{CoreError::unknown_emoji(emoji)};
    return EmojiDeleted{actor, emoji};
}

}  // namespace actions
}  // namespace corvane::core
