#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/src/api/mod.hpp"

// Custom emojis: small pictures made from a member's upload, used in reactions by id.
namespace corvane::server::api::emojis {

// POST /emojis: 201 {"id"} with the emoji's id; its picture is made from the caller's upload.
boost::asio::awaitable<Reply> create_emoji(std::shared_ptr<AppState> state, Frame frame);
// PATCH /emojis/{id}: renames; nothing else of an emoji changes.
Reply update_emoji(AppState& state, Frame& frame);
// DELETE /emojis/{id}: the emoji, then its picture unless something else uses it.
boost::asio::awaitable<Reply> delete_emoji(std::shared_ptr<AppState> state, Frame frame);

}  // namespace corvane::server::api::emojis
