#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/src/errors.hpp"
#include "core/src/result.hpp"
#include "server/src/api/mod.hpp"

// The member's own public profile: display name, about text and avatar.
namespace corvane::server::api::account {

inline constexpr std::size_t kDisplayNameMaxChars = 32;
inline constexpr std::size_t kAboutMaxChars = 190;

// PATCH /users/@me: {"display_name","about","avatar"}, each optional. A named avatar file (one's
// own image upload) is converted into a new 256-pixel "avatar.webp" record; the source upload and
// a replaced avatar are released once the new profile is committed.
boost::asio::awaitable<Reply> update_profile(std::shared_ptr<AppState> state, Frame frame);

// A profile text as stored: `requested`, or the current value when the request has none, trimmed
// of white space; empty means none. Longer than `max_chars` scalar values, or (with
// `refuse_controls`) holding a control character, is refused with `error`.
core::Result<std::optional<std::string>, core::CoreError> decide_profile_text(
    const std::optional<std::string>& requested, const std::optional<std::string>& current, std::size_t max_chars,
    bool refuse_controls, core::ProfileError error);

}  // namespace corvane::server::api::account
