#pragma once

#include <string_view>

#include "core/src/ids.hpp"
#include "core/src/result.hpp"
#include "server/src/base/error.hpp"
#include "server/src/base/join.hpp"

namespace corvane::server {

class AppState;

// Checks an invitation code as the user typed it, behind the failed-attempt limit: a client with
// too many recent failures gets 429 without its code being looked at, every other failure counts.
// Returns the invitation's id; using it up is the caller's business. Takes data and community
// in turn, never both.
core::Result<core::InviteId, ApiError> check_invite(AppState& state, const ClientAddr& client,
                                                    std::string_view code);
core::Result<core::InviteId, ApiError> check_invite(AppState& state, const ClientAddr& client,
                                                    std::string_view code, JoinFailures::Clock::time_point now);

}  // namespace corvane::server
