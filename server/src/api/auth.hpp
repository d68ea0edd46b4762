#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/src/ids.hpp"
#include "core/src/result.hpp"
#include "server/src/api/mod.hpp"
#include "server/src/base/error.hpp"
#include "server/src/base/join.hpp"
#include "server/src/base/setup_token.hpp"

namespace corvane::server {
struct ServerData;
}

// The ways in: the setup check, registration on each admission road, login and logout, and the
// session every successful sign-in ends with. None of these routes needs a session.
namespace corvane::server::api::auth {

inline constexpr std::size_t kUsernameMinLen = 2;
inline constexpr std::size_t kUsernameMaxLen = 32;
inline constexpr std::size_t kPasswordMinChars = 8;
inline constexpr std::size_t kPasswordMaxLen = 1024;

// 2 to 32 bytes of a-z, 0-9, '.', '_', '-'; nothing is trimmed or folded, so the name a user
// types is exactly the name others see and log in with.
bool is_valid_username(std::string_view name);
// At most 1024 bytes and 8 to 1024 characters (Unicode scalar values); never trimmed.
bool is_valid_password(std::string_view password);

// The refusals shared by registration, the bots and the account routes.
ApiError username_rule_error();
ApiError password_rule_error();
ApiError username_taken_error();
ApiError setup_token_wrong_error();
// For a refused check_setup_token (missing or wrong).
ApiError setup_token_error(SetupTokenCheck refusal);
ApiError invite_error(bool expired);
ApiError rate_limited_error();

// Passes while the address has fewer than the limit of recent failures; records nothing, so a
// client that keeps retrying while blocked is not blocked longer. The caller holds the data lock.
core::Result<void, ApiError> check_join_failures(JoinFailures& failures, const ClientAddr& addr,
                                                 JoinFailures::Clock::time_point now);

// Marks the bot as registered to the account and withdraws every token of it, so a token
// admits exactly one account. The caller holds the data lock.
void redeem_bot_token(ServerData& data, std::uint64_t bot, core::UserId user);

// A hash of a fixed text, made once per process on first use. Verifying an unknown name against
// it makes a miss cost what a hit costs, so timing does not tell which names exist. Slow on first
// call: only from the blocking pool.
const std::string& dummy_password_hash();
// Whether the password matches the PHC text; a text that is no PHC string is a mismatch.
// Argon2: only from the blocking pool.
bool password_matches(std::string_view phc, std::string_view password);

// Opens a session for the user and gives its token, which is shown once and stored only as its
// digest. Takes the data lock, so the caller may hold the community lock but not the data lock.
std::string create_session(AppState& state, core::UserId user);
// 200 {"token":…,"user":…}; registration answers the same object with 201.
Answer session_response(std::string_view token, core::UserId user);

// POST /auth/register
boost::asio::awaitable<Reply> register_account(std::shared_ptr<AppState> state, Frame frame);
// POST /auth/login
boost::asio::awaitable<Reply> login(std::shared_ptr<AppState> state, Frame frame);
// POST /auth/logout: 204 whatever the header says.
Reply logout(AppState& state, Frame& frame);
// POST /setup/check
Reply setup_check(AppState& state, Frame& frame);

}  // namespace corvane::server::api::auth
