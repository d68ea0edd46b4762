#pragma once

#include <cstdint>

#include "server/src/api/mod.hpp"

// Categories, channels and their permission overrides: the shape and order of the community.
namespace corvane::server::api::channels {

// The answer of a creating route: `status` with the compact body {"id":…}.
Answer created_id_response(std::uint16_t status, std::uint64_t id);

// POST /categories: 201 {"id"}; the new category goes last.
Reply create_category(AppState& state, Frame& frame);
// PATCH /categories/{id}: renames.
Reply update_category(AppState& state, Frame& frame);
// DELETE /categories/{id}: its channels move to the top level.
Reply delete_category(AppState& state, Frame& frame);
// POST /categories/{id}/move: in front of "before", or last; renumbers every category.
Reply move_category(AppState& state, Frame& frame);

// POST /channels: 201 {"id"}; the new channel goes last under its parent.
Reply create_channel(AppState& state, Frame& frame);
// PATCH /channels/{id}: new name and/or parent.
Reply update_channel(AppState& state, Frame& frame);
// DELETE /channels/{id}: the channel with its messages; uploads used only there go after it.
boost::asio::awaitable<Reply> delete_channel(std::shared_ptr<AppState> state, Frame frame);
// POST /channels/{id}/move: into a parent, in front of "before" or last there.
Reply move_channel(AppState& state, Frame& frame);

// PUT /channels/{id}/overrides and /categories/{id}/overrides: replace the whole list.
Reply set_channel_overrides(AppState& state, Frame& frame);
Reply set_category_overrides(AppState& state, Frame& frame);

}  // namespace corvane::server::api::channels
