#pragma once

#include <cstddef>
#include <cstdint>

#include "server/src/api/mod.hpp"

// Channel and conversation messages: sending, history pages and reactions.
namespace corvane::server::api::messages {

inline constexpr std::size_t kMaxAttachments = 10;
inline constexpr std::uint32_t kMessagePageDefault = 50;
inline constexpr std::uint32_t kMessagePageMax = 100;

// POST /channels/{id}/messages: 201 {"id":…}; the message itself travels as message_created.
Reply send_message(AppState& state, Frame& frame);
// GET /channels/{id}/messages?before=&limit=: up to `limit` messages before `before`, oldest first.
Reply list_messages(AppState& state, Frame& frame);
// PUT and DELETE /channels/{id}/messages/{message}/reactions/{emoji}: 204, also when nothing changes.
Reply add_reaction(AppState& state, Frame& frame);
Reply remove_reaction(AppState& state, Frame& frame);

}  // namespace corvane::server::api::messages
