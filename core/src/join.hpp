#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// Why an invitation cannot be used. Deliberately coarse: a stranger probing codes learns nothing
// about which invitations exist, only that this one will not let them in.
enum class InviteRefusal : std::uint8_t { expired = 0, unusable = 1 };

// True when a ban stands for exactly this user name (byte for byte).
bool is_username_banned(const Community& community, std::string_view username);

namespace actions {

// A newcomer joins: member_joined, then the default role when it still exists.
std::vector<Event> join_events(const Community& community, UserId user, const Profile& profile);

// Joining through an invitation: the join events, the invitation's own role when it adds
// something, and invite_used.
Result<std::vector<Event>, InviteRefusal> use_invite(const Community& community, UserId user,
                                                     const Profile& profile, InviteId invite,
                                                     TimeMs now_ms);

}  // namespace actions
}  // namespace corvane::core
