#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/src/ids.hpp"
#include "core/src/records.hpp"

namespace corvane::core {

// The override list of one category, as the member's view lists it.
struct CategoryOverrides {
    CategoryId category = 0;
    std::vector<Override> overrides;
    bool operator==(const CategoryOverrides&) const = default;
};

// A voice state together with the member it belongs to (the community keys it by user instead).
struct MemberVoiceState {
    UserId user = 0;
    ChannelId channel = 0;
    bool self_muted = false;
    bool self_deafened = false;
    bool self_stream = false;
    bool self_video = false;
    bool operator==(const MemberVoiceState&) const = default;
};

// The part of the community one user may see: a self-contained copy that clients start from.
// Roles are in role order, categories by position then id, every other list by ascending key.
struct CommunityView {
    std::string name;
    UserId owner = 0;
    std::optional<RoleId> default_role;
    std::vector<Role> roles;
    std::vector<Category> categories;
    std::vector<CategoryOverrides> category_overrides;
    std::vector<ChannelInfo> channels;
    std::vector<MemberInfo> members;
    std::vector<MemberVoiceState> voice_states;
    ServerSettings settings;
    std::vector<Emoji> emojis;
    std::vector<Invite> invites;
    std::vector<Ban> bans;
    std::vector<FileMeta> files;
    std::vector<Conversation> conversations;  // written only when not empty

    bool operator==(const CommunityView&) const = default;
};

}  // namespace corvane::core
