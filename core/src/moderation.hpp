#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/permissions.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"

namespace corvane::core::moderation {

inline constexpr std::size_t kMaxReasonChars = 512;

// The check every moderation request makes before its own: both are members, nobody acts on
// themself or on the owner, the actor holds `required` at server level and outranks the target.
// Gives the target's record (never null on success).
Result<const MemberInfo*, CoreError> check_target(const Community& community, UserId actor,
                                                  UserId target, Permissions required);

// Trimmed reason, none for a blank one; at most kMaxReasonChars characters.
Result<std::optional<std::string>, CoreError> normalize_reason(std::optional<std::string_view> reason);

// Moves a member who is in voice into another voice channel, keeping their own voice flags.
Result<VoiceStateChanged, CoreError> move_member(const Community& community, UserId actor,
                                                 UserId target, ChannelId channel);

}  // namespace corvane::core::moderation
