#pragma once

#include <string_view>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

inline constexpr std::size_t kMinEmojiNameChars = 2;
inline constexpr std::size_t kMaxEmojiNameChars = 32;

// The emoji with exactly this name (the lowest id should two ever share one), or null.
const Emoji* emoji_by_name(const Community& community, std::string_view name);

// 2 to 32 bytes of a-z, 0-9 and '_': names typed between colons in a message, so nothing that
// would need escaping or case folding.
bool is_valid_emoji_name(std::string_view name);

namespace actions {

// The image file is not checked here: the API converts the source image outside the lock and
// runs this rule again with the converted file's id.
Result<EmojiCreated, CoreError> create_emoji(const Community& community, UserId actor, EmojiId id,
                                             std::string_view name, FileId file);
Result<EmojiUpdated, CoreError> rename_emoji(const Community& community, UserId actor, EmojiId emoji,
                                             std::string_view name);
Result<EmojiDeleted, CoreError> delete_emoji(const Community& community, UserId actor, EmojiId emoji);

}  // namespace actions
}  // namespace corvane::core
