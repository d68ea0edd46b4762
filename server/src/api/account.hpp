#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/src/ids.hpp"
#include "core/src/result.hpp"
#include "server/src/api/mod.hpp"
#include "server/src/base/error.hpp"

// The caller's own account: its sessions, its password and its deletion. None of these needs
// the caller to be a member, so an account whose member has left still manages its sign-ins.
namespace corvane::server::api::account {

// Checks the password against the caller's stored hash: 401 when the account is gone, 403
// password_wrong on a mismatch. Takes the data lock itself; the caller holds no lock.
boost::asio::awaitable<core::Result<void, ApiError>> verify_password(std::shared_ptr<AppState> state,
                                                                     core::UserId user, std::string password);

// PUT /users/@me/password: ends every other session of the account.
boost::asio::awaitable<Reply> change_password(std::shared_ptr<AppState> state, Frame frame);
// DELETE /users/@me
boost::asio::awaitable<Reply> delete_account(std::shared_ptr<AppState> state, Frame frame);
// GET /users/@me/sessions
Reply list_sessions(AppState& state, Frame& frame);
// DELETE /users/@me/sessions/{id}
Reply delete_session(AppState& state, Frame& frame);

}  // namespace corvane::server::api::account
