#include "server/src/gateway/filter.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/access.hpp"
#include "core/src/permissions.hpp"
#include "core/src/view.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::gateway {
namespace {

using core::Permissions;

enum Intent : std::uint32_t {
    kMembers = 0x1,
    kRoles = 0x2,
    kChannels = 0x4,
    kMessages = 0x8,
    kVoiceStates = 0x10,
    kServer = 0x20,
    kInvites = 0x40,
    kFiles = 0x80,
    kEmojis = 0x100,
};

// By the event's kind number.
constexpr std::array<std::uint32_t, core::kEventKinds> kIntentOf = {
    kMembers, kMembers, kMembers,                                  // joined, left, profile
    kRoles, kRoles, kRoles, kRoles, kRoles, kRoles,                // role kinds
    kChannels, kChannels, kChannels, kChannels, kChannels, kChannels,  // category and channel kinds
    kMessages, kVoiceStates,                                       // message, voice state
    kServer, kInvites, kInvites, kInvites, kMembers,               // server, invites, kicked
    kMembers, kMembers, kMembers, kMembers,                        // disconnected, bot removed, banned, unbanned
    kMembers, kFiles, kFiles,                                      // voice moderated, files
    kEmojis, kEmojis, kEmojis, kChannels, kChannels,               // emojis, category updated, deleted
    kChannels, kChannels,                                          // reorders
    kMessages, kMessages, kMessages, kMessages, kMessages,         // reactions, conversations
};

// The kinds after which a member may see more or less than before, judged against the rights of
// the whole structure: the commit gives each of them a snapshot of who may see what right after
// it. A conversation's creation or leaving names whose view it changes and needs none.
template <class E>
constexpr bool kRecomputes = core::kNeedsAccess<E>;

// Whether the kind can change this member's view at all. A role's assignment touches the one
// member; a role's permissions or its deletion only those who hold it, in any scope: the rights
// of the others, overrides for that role included, never read it. The holders of a deleted role
// are those of the snapshot before it (none known: all count).
template <class E>
bool concerns(const E& e, core::UserId user, const core::Access* before, const core::Access& after) {
    if constexpr (std::is_same_v<E, core::RoleAssigned> || std::is_same_v<E, core::RoleUnassigned>) {
        return e.user == user;
    } else if constexpr (std::is_same_v<E, core::RoleUpdated>) {
        return after.holds_role(user, e.role.id);
    } else if constexpr (std::is_same_v<E, core::RoleDeleted>) {
        return before == nullptr || before->holds_role(user, e.role);
    } else {
        return true;
    }
}

// Kinds every connection with the intent receives as published; no lock needed to decide.
template <class E>
constexpr bool kForAll =
    std::is_same_v<E, core::MemberJoined> || std::is_same_v<E, core::MemberLeft> ||
    std::is_same_v<E, core::ProfileUpdated> || std::is_same_v<E, core::RoleCreated> ||
    std::is_same_v<E, core::RoleUpdated> || std::is_same_v<E, core::RoleDeleted> ||
    std::is_same_v<E, core::RolesReordered> || std::is_same_v<E, core::RoleAssigned> ||
    std::is_same_v<E, core::RoleUnassigned> || std::is_same_v<E, core::ServerUpdated> ||
    std::is_same_v<E, core::MemberDisconnected> || std::is_same_v<E, core::BotRemoved> ||
    std::is_same_v<E, core::MemberVoiceModerated> || std::is_same_v<E, core::EmojiCreated> ||
    std::is_same_v<E, core::EmojiUpdated> || std::is_same_v<E, core::EmojiDeleted> ||
    std::is_same_v<E, core::CategoryDeleted>;

// The one id by which `after` differs from `before` in the named direction, if exactly one.
template <class Set>
bool only_added(const Set& before, const Set& after, core::Id id) {
    std::size_t added = 0;
    bool found = false;
    for (auto x : after) {
        if (before.contains(x)) continue;
        ++added;
        found = found || x == id;
    }
    return added == 1 && found;
}

template <class E>
std::optional<core::Id> explains_channels_added(const E& e) {
    if constexpr (std::is_same_v<E, core::ChannelCreated>) return e.channel;
    return std::nullopt;
}
template <class E>
std::optional<core::Id> explains_channels_removed(const E& e) {
    if constexpr (std::is_same_v<E, core::ChannelDeleted>) return e.channel;
    return std::nullopt;
}
template <class E>
std::optional<core::Id> explains_categories_added(const E& e) {
    if constexpr (std::is_same_v<E, core::CategoryCreated>) return e.category;
    return std::nullopt;
}
template <class E>
std::optional<core::Id> explains_categories_removed(const E& e) {
    if constexpr (std::is_same_v<E, core::CategoryDeleted>) return e.category;
    return std::nullopt;
}

// Replaces `current` when it differs; true when the change is one the event itself tells.
template <class Set>
bool update_set(Set& current, Set next, std::optional<core::Id> added, std::optional<core::Id> removed) {
    if (current == next) return true;  // lengths first, then in step
    bool explained = false;
    if (added) explained = only_added(current, next, *added);
    if (removed) explained = only_added(next, current, *removed);
    current = std::move(next);
    return explained;
}

bool may_see_invites_of(Permissions base, core::UserId creator, core::UserId user) {
    return base.contains(Permissions::MANAGE_INVITES) ||
           (creator == user && base.contains(Permissions::CREATE_INVITES));
}

// Step 5 for the kinds that are not decided by the channel gate. Judged by the connection's
// standing as of this event, never by the community as it is now: a connection that reaches the
// event late must decide as a prompt one did. Category and channel visibility only ever change
// at the kinds that recompute, so the sets as they passed the latest of those are the sets as of
// this event; the same holds for the member's permissions, apart from its own leaving.
template <class E>
Filtered::Dispatch decide(const GatewayConnection& connection, const E& e, std::optional<core::Event>& rewritten) {
    using D = Filtered::Dispatch;
    const auto user = connection.user;
    const Permissions base{connection.member ? connection.permissions : 0};
    auto pass = [](bool yes) { return yes ? D::published : D::none; };
    if constexpr (std::is_same_v<E, core::CategoryCreated> || std::is_same_v<E, core::CategoryOverridesUpdated> ||
                  std::is_same_v<E, core::CategoryUpdated>) {
        return pass(connection.member && connection.categories.contains(e.category));
    } else if constexpr (std::is_same_v<E, core::InviteCreated>) {
        return pass(may_see_invites_of(base, e.invite.creator, user));
    } else if constexpr (std::is_same_v<E, core::InviteUsed> || std::is_same_v<E, core::InviteRevoked>) {
        return pass(may_see_invites_of(base, e.creator, user));
    } else if constexpr (std::is_same_v<E, core::MemberKicked>) {
        if (!e.reason || e.user == user || base.contains(Permissions::KICK_MEMBERS)) return D::published;
        rewritten = core::MemberKicked{e.actor, e.user, std::nullopt, e.timestamp_ms};
        return D::rewritten;
    } else if constexpr (std::is_same_v<E, core::MemberBanned>) {
        if (base.contains(Permissions::BAN_MEMBERS)) return D::published;
        rewritten = core::MemberLeft{e.ban.user};
        return D::rewritten;
    } else if constexpr (std::is_same_v<E, core::MemberUnbanned>) {
        return pass(base.contains(Permissions::BAN_MEMBERS));
    } else if constexpr (std::is_same_v<E, core::FileUploaded>) {
        return pass(e.file.uploader == user || base.contains(Permissions::MANAGE_FILES));
    } else if constexpr (std::is_same_v<E, core::FileDeleted>) {
        return pass(e.uploader == user || base.contains(Permissions::MANAGE_FILES));
    } else if constexpr (std::is_same_v<E, core::CategoriesReordered>) {
        std::vector<core::CategoryId> kept;
        for (auto id : e.categories) {
            if (connection.member && connection.categories.contains(id)) kept.push_back(id);
        }
        if (kept.size() == e.categories.size()) return D::published;
        auto copy = e;
        copy.categories = std::move(kept);
        rewritten = std::move(copy);
        return D::rewritten;
    } else if constexpr (std::is_same_v<E, core::ChannelsReordered>) {
        std::vector<core::ChannelId> kept;
        for (auto id : e.channels) {
            if (connection.channels.contains(id)) kept.push_back(id);
        }
        if (kept.size() == e.channels.size()) return D::published;
        auto copy = e;
        copy.channels = std::move(kept);
        rewritten = std::move(copy);
        return D::rewritten;
    } else if constexpr (std::is_same_v<E, core::ConversationCreated>) {
        const auto& members = e.conversation.members;
        return pass(std::find(members.begin(), members.end(), user) != members.end());
    } else if constexpr (std::is_same_v<E, core::ConversationLeft>) {
        return pass(e.user == user || connection.conversations.contains(e.conversation));
    } else if constexpr (std::is_same_v<E, core::ConversationCommitted>) {
        return pass(connection.conversations.contains(e.conversation));
    } else {
        static_assert(kForAll<E>, "every kind needs its rule");
        return D::published;
    }
}

// The member's own leaving takes its permissions and its view with it.
template <class E>
std::optional<core::UserId> removes_member(const E& e) {
    if constexpr (std::is_same_v<E, core::MemberLeft> || std::is_same_v<E, core::BotRemoved>) return e.user;
    if constexpr (std::is_same_v<E, core::MemberBanned>) return e.ban.user;
    return std::nullopt;
}

// The channel a channel-bound kind is decided by, without the community lock.
template <class E>
constexpr bool kGatedOnChannel =
    std::is_same_v<E, core::ChannelCreated> || std::is_same_v<E, core::ChannelUpdated> ||
    std::is_same_v<E, core::ChannelOverridesUpdated> || std::is_same_v<E, core::MessageCreated> ||
    std::is_same_v<E, core::ReactionAdded> || std::is_same_v<E, core::ReactionRemoved> ||
    std::is_same_v<E, core::VoiceStateChanged> || std::is_same_v<E, core::ChannelDeleted>;

// Nothing of the community reaches a connection whose member is gone.
void forget_view(GatewayConnection& connection) {
    connection.member = false;
    connection.permissions = 0;
    connection.view_permissions = 0;
    connection.channels.clear();
    connection.conversations.clear();
    connection.categories.clear();
    connection.access = nullptr;
}

// The channels and categories whose visibility a kind can change, when they are few: a channel's
// own events touch that channel and the categories it left and entered; a category's overrides
// touch the category and its channels. The others (roles, reorders, a category's deletion) may
// touch any.
struct Place {
    std::vector<core::ChannelId> channels;
    std::vector<core::CategoryId> categories;
};

template <class E>
std::optional<Place> place_of(const E& e, const core::Access& before, const core::Access& after) {
    if constexpr (std::is_same_v<E, core::ChannelCreated> || std::is_same_v<E, core::ChannelUpdated> ||
                  std::is_same_v<E, core::ChannelOverridesUpdated> || std::is_same_v<E, core::ChannelDeleted>) {
        Place place{{e.channel}, {}};
        for (auto category : {before.category_of(e.channel), after.category_of(e.channel)}) {
            if (category) place.categories.push_back(*category);
        }
        return place;
    } else if constexpr (std::is_same_v<E, core::CategoryCreated> || std::is_same_v<E, core::CategoryOverridesUpdated>) {
        return Place{after.channels_in(e.category), {e.category}};
    } else {
        return std::nullopt;
    }
}

// How one of the connection's sets changed.
struct Change {
    std::vector<core::Id> added;
    std::vector<core::Id> removed;
};

// As update_set: true when the change is one the event itself tells.
bool explained(const Change& change, std::optional<core::Id> added, std::optional<core::Id> removed) {
    if (change.added.empty() && change.removed.empty()) return true;
    bool told = false;
    if (added) told = change.added.size() == 1 && change.added.front() == *added;
    if (removed) told = change.removed.size() == 1 && change.removed.front() == *removed;
    return told;
}

template <class Set>
void apply_change(Set& set, core::Id id, bool visible, Change& change) {
    if (visible == set.contains(id)) return;
    if (visible) {
        set.insert(id);
        change.added.push_back(id);
    } else {
        set.erase(id);
        change.removed.push_back(id);
    }
}

// Step 2 for the kinds judged against the structure's rights: the member's view as of the event,
// from the snapshot the commit attached. False when the member is gone. Only what the event can
// have changed is looked at again, when the connection holds the snapshot it judged by last:
// that one shows the structure as it was right before this event.
template <class E>
bool recompute(std::mutex& community_mutex, const core::Community& community, GatewayConnection& connection,
               const SequencedEvent& published, const E& e, Filtered& out) {
    std::shared_ptr<const core::Access> access = published.access;
    std::shared_ptr<const core::Access> before = std::exchange(connection.access, access);
    // An event published by other means than the commit is judged by the community as it stands.
    if (!access) {
        std::scoped_lock lock{community_mutex};
        access = core::Access::of(community);
        before = nullptr;
    }
    const auto user = connection.user;
    // A change of someone else's rights leaves this member's as they were.
    if (!concerns(e, user, before.get(), *access)) return true;
    if (!access->is_member(user)) {
        forget_view(connection);
        return false;
    }
    bool build = false;
    connection.permissions = access->base_permissions(user).bits();
    const auto permissions = connection.permissions & kViewBits;
    if (permissions != connection.view_permissions) {
        connection.view_permissions = permissions;
        build = true;
    }
    std::optional<Place> place;
    if (before) place = place_of(e, *before, *access);
    if (place) {
        Change channels;
        for (auto id : place->channels) apply_change(connection.channels, id, access->views_channel(user, id), channels);
        Change categories;
        for (auto id : place->categories) {
            apply_change(connection.categories, id, access->views_category(user, id, connection.channels), categories);
        }
        if (!explained(channels, explains_channels_added(e), explains_channels_removed(e))) build = true;
        if (!explained(categories, explains_categories_added(e), explains_categories_removed(e))) build = true;
    } else {
        ++connection.recomputes;
        auto visible = access->visible(user);
        if (!update_set(connection.channels, std::move(visible.channels), explains_channels_added(e),
                        explains_channels_removed(e))) {
            build = true;
        }
        if (!update_set(connection.categories, std::move(visible.categories), explains_categories_added(e),
                        explains_categories_removed(e))) {
            build = true;
        }
    }
    // The client's view is made from the community as it is now, which may be past this event:
    // it then shows what the member may see now, and each later view change brings its own.
    if (build) {
        std::scoped_lock lock{community_mutex};
        out.resync = core::view_for(community, user);
    }
    return true;
}

template <class E>
Filtered filter_kind(std::mutex& community_mutex, const core::Community& community, GatewayConnection& connection,
                     const SequencedEvent& published, const E& e, std::uint32_t intent) {
    Filtered out;
    if (!connection.member) {
        // Only its own joining brings a member back (its rights come as their own events).
        if constexpr (!std::is_same_v<E, core::MemberJoined>) {
            return out;
        } else {
            if (e.user != connection.user) return out;
            connection.member = true;
        }
    }
    bool was_visible = false;
    if constexpr (std::is_same_v<E, core::ChannelDeleted>) was_visible = connection.channels.contains(e.channel);

    if constexpr (kRecomputes<E>) {
        if (!recompute(community_mutex, community, connection, published, e, out)) return out;
    } else if constexpr (std::is_same_v<E, core::ConversationCreated>) {
        // The participants gain exactly this conversation; the event says so itself.
        const auto& members = e.conversation.members;
        if (std::ranges::find(members, connection.user) != members.end()) {
            connection.conversations.insert(e.conversation.id);
        }
    } else if constexpr (std::is_same_v<E, core::ConversationLeft>) {
        // Only the one who left sees less; the others keep the conversation.
        if (e.user == connection.user) connection.conversations.erase(e.conversation);
    }
    if (auto removed = removes_member(e); removed && *removed == connection.user) forget_view(connection);

    if constexpr (kGatedOnChannel<E>) {
        bool open = false;
        if constexpr (std::is_same_v<E, core::ChannelDeleted>) {
            open = was_visible;
        } else if constexpr (std::is_same_v<E, core::VoiceStateChanged>) {
            open = !e.channel || connection.channels.contains(*e.channel);
        } else {
            open = connection.sees(e.channel);
        }
        if (!open) return out;
        if ((connection.intents & intent) == 0) return out;
        out.dispatch = Filtered::Dispatch::published;
        return out;
    } else {
        if ((connection.intents & intent) == 0) return out;
        if constexpr (kForAll<E>) {
            out.dispatch = Filtered::Dispatch::published;
        } else {
            out.dispatch = decide(connection, e, out.rewritten);
        }
        return out;
    }
}

}  // namespace

Filtered filter_event(std::mutex& community_mutex, const core::Community& community, GatewayConnection& connection,
                      const SequencedEvent& published) {
    const auto intent = kIntentOf[published.event.index()];
    return std::visit(
        [&](const auto& e) { return filter_kind(community_mutex, community, connection, published, e, intent); },
        published.event);
}

}  // namespace corvane::server::gateway
