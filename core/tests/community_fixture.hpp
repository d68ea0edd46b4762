/*
 * Each helper builds one record with defaults derived from its id, writes it into the matching
 * Community map with insert_or_assign, and returns a reference to the stored record so a test can
 * adjust a single field in place. Calling a helper again with the same id replaces the whole
 * record. The scope and override builders shorten role assignments and permission overrides, and
 * each builder fills only the side it names.
 */
#pragma once

// Small worlds for the model's tests: records inserted directly, so a test
// shows exactly the role, override or member it is about.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/community.hpp"

namespace corvane::core::testing {

inline Profile profile_of(std::string username) {
    Profile p;
    p.username = std::move(username);
    return p;
}

inline MemberInfo& add_member(Community& c, UserId user, std::vector<RoleAssignment> assignments = {}) {
    MemberInfo m;
    m.user = user;
    m.assignments = std::move(assignments);
    // Usernames default to "user" plus the id, so every member added here gets a different
    // username.
    m.profile = profile_of("user" + std::to_string(user));
    // An existing member with this id is replaced wholesale, including its assignments, flags and
    // profile.
    return c.members.insert_or_assign(user, std::move(m)).first->second;
}

inline Role& add_role(Community& c, RoleId id, Permissions permissions, Position position = 0) {
    Role r;
    r.id = id;
    r.name = "role" + std::to_string(id);
    r.position = position;
    r.permissions = permissions;
    return c.server.roles.insert_or_assign(id, std::move(r)).first->second;
}

inline Category& add_category(Community& c, CategoryId id, Position position = 0) {
    return c.categories.insert_or_assign(id, Category{id, "cat" + std::to_string(id), position})
        .first->second;
}

inline ChannelInfo& add_channel(Community& c, ChannelId id, std::optional<CategoryId> category,
                                Position position = 0, ChannelKind kind = ChannelKind::text,
                                std::vector<Override> overrides = {}) {
    ChannelInfo ch;
    ch.id = id;
    ch.category = category;
    ch.overrides = std::move(overrides);
    ch.name = "chan" + std::to_string(id);
    ch.kind = kind;
    ch.position = position;
    return c.channels.insert_or_assign(id, std::move(ch)).first->second;
}

inline Conversation& add_conversation(Community& c, ConversationId id, std::vector<UserId> members) {
    return c.conversations.insert_or_assign(id, Conversation{id, std::move(members), std::nullopt, 0})
        .first->second;
}

inline RoleAssignment on_server(RoleId role) { return {role, Scope::server()}; }
// Channel and category scopes can carry the same number and still count as different scopes.
inline RoleAssignment in_channel(RoleId role, ChannelId channel) { return {role, Scope::channel(channel)}; }
inline RoleAssignment in_category(RoleId role, CategoryId category) {
    return {role, Scope::category(category)};
}

// allow_for leaves the deny set empty and deny_for leaves the allow set empty, so each override
// affects one side only.
inline Override allow_for(OverrideTarget target, Permissions allow) { return {target, allow, {}}; }
inline Override deny_for(OverrideTarget target, Permissions deny) { return {target, {}, deny}; }

}  // namespace corvane::core::testing
