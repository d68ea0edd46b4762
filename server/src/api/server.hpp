#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/src/api/mod.hpp"

// The community's name and settings, and the server password newcomers may be asked for.
namespace corvane::server::api::server {

// PATCH /server: the given fields; files the change leaves unused are released afterwards.
boost::asio::awaitable<Reply> update_server(std::shared_ptr<AppState> state, Frame frame);
// PUT /server/password: a password sets it (kept only as its hash), null or none removes it.
boost::asio::awaitable<Reply> set_server_password(std::shared_ptr<AppState> state, Frame frame);

}  // namespace corvane::server::api::server
