/*
 * Builds the CommunityView that one user receives. The name, owner, default role, settings, roles,
 * members and emojis are copied for everyone; channels, categories, category overrides and voice
 * states are filled only for a member, from the channels and categories that visible_structure
 * reports. Conversations are chosen by each conversation's own member list, invites, bans and
 * files by the user's server-level base permissions.
 */
#include "core/src/view.hpp"

#include <algorithm>
#include <set>

#include "core/src/access.hpp"
#include "core/src/ranks.hpp"

namespace corvane::core {

CommunityView view_for(const Community& community, UserId user) {
    CommunityView view;
    view.name = community.name;
    view.owner = community.server.owner;
    view.default_role = community.default_role;
    view.settings = community.settings;

    view.roles.reserve(community.server.roles.size());
    for (const auto& [id, role] : community.server.roles) view.roles.push_back(role);
    // Roles are listed in sort_roles order, not in id order.
    sort_roles(view.roles);

    view.members.reserve(community.members.size());
    for (const auto& [id, member] : community.members) view.members.push_back(member);
    view.emojis.reserve(community.emojis.size());
    for (const auto& [id, emoji] : community.emojis) view.emojis.push_back(emoji);

    const auto self = community.members.find(user);
    if (self != community.members.end()) {
        const auto visible =
            visible_structure(community.server, self->second, community.categories, community.channels);
        view.channels.reserve(visible.channels.size());
        // The voice-state lookup below binary-searches view.channels, so these must come out
        // ascending by id.
        for (const auto id : visible.channels) view.channels.push_back(community.channels.at(id));
        const auto& visible_categories = visible.categories;
        // Categories keep the order of sorted_categories; only visible ones are copied.
        for (const Category& category : community.sorted_categories()) {
            if (visible_categories.contains(category.id)) view.categories.push_back(category);
        }
        // Overrides of a category the user cannot see are withheld with the category.
        for (const auto& [id, overrides] : community.server.category_overrides) {
            if (visible_categories.contains(id)) view.category_overrides.push_back({id, overrides});
        }

        for (const auto& [member, state] : community.voice_states) {
            // A voice state whose channel is not among the visible channels is left out.
            const auto at = std::lower_bound(view.channels.begin(), view.channels.end(), state.channel,
                                             [](const ChannelInfo& c, ChannelId id) { return c.id < id; });
            if (at == view.channels.end() || at->id != state.channel) continue;
            view.voice_states.push_back({member, state.channel, state.self_muted, state.self_deafened,
                                         state.self_stream, state.self_video});
        }
    }

    // This check does not require server membership, so anyone listed in a conversation receives
    // it.
    for (const auto& [id, conversation] : community.conversations) {
        if (std::find(conversation.members.begin(), conversation.members.end(), user) !=
            conversation.members.end()) {
            view.conversations.push_back(conversation);
        }
    }

    const Permissions base = community.base_permissions(user);
    const bool all_invites = base.contains(Permissions::MANAGE_INVITES);
    const bool own_invites = base.contains(Permissions::CREATE_INVITES);
    for (const auto& [id, invite] : community.invites) {
        // MANAGE_INVITES shows every invite; CREATE_INVITES alone shows only invites this user
        // created.
        if (all_invites || (own_invites && invite.creator == user)) view.invites.push_back(invite);
    }
    if (base.contains(Permissions::BAN_MEMBERS)) {
        for (const auto& [id, ban] : community.bans) view.bans.push_back(ban);
    }
    const bool all_files = base.contains(Permissions::MANAGE_FILES);
    for (const auto& [id, file] : community.files) {
        // This follows the rule of files_visible_to, but without its membership refusal.
        if (all_files || file.uploader == user) view.files.push_back(file);
    }
    return view;
}

}  // namespace corvane::core
