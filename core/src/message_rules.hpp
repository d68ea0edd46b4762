#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/message.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

inline constexpr std::size_t kMaxMessageChars = 4000;
// Distinct emojis per message, so a message cannot grow without bound by reactions alone.
inline constexpr std::size_t kMaxReactionsPerMessage = 20;

enum class ReactionChange : std::uint8_t { add = 0, remove = 1 };

// A reaction request in a channel the caller cannot see. Answered as "Kanal nicht gefunden" by
// the API, not as a rule error, so that nobody learns which channel ids exist.
struct ChannelHidden {
    ChannelId channel = 0;
    bool operator==(const ChannelHidden&) const = default;
};

using ReactionRefusal = std::variant<CoreError, ChannelHidden>;

namespace actions {

// May `user` write this text into `channel`? The text itself is stored as sent, untrimmed.
Result<void, CoreError> check_plain_message(const Community& community, UserId user, ChannelId channel,
                                            std::string_view text, bool has_attachments);

// Adds or removes one user's reaction. `messages` is the channel's stored list, ascending by id.
// No event when nothing would change (adding twice, removing what was never there).
Result<std::optional<Event>, ReactionRefusal> set_reaction(const Community& community,
                                                           std::span<const Message> messages,
                                                           UserId user, ChannelId channel,
                                                           MessageId message, std::string_view emoji,
                                                           ReactionChange change);

}  // namespace actions
}  // namespace corvane::core
