#pragma once

#include "core/src/community.hpp"
#include "core/src/community_view.hpp"
#include "core/src/ids.hpp"

namespace corvane::core {

// Cuts out what `user` may see. Computed in full on every call; a non-member gets the public
// parts (name, roles, members, settings, emojis) and their own uploads only.
CommunityView view_for(const Community& community, UserId user);

}  // namespace corvane::core
