#include "server/src/gateway/filter.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>
#include <vector>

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

// The kinds after which a member may see more or less than before.
template <class E>
constexpr bool kRecomputes =
    std::is_same_v<E, core::RoleUpdated> || std::is_same_v<E, core::RoleDeleted> ||
    std::is_same_v<E, core::RoleAssigned> || std::is_same_v<E, core::RoleUnassigned> ||
    std::is_same_v<E, core::CategoryCreated> || std::is_same_v<E, core::ChannelCreated> ||
    std::is_same_v<E, core::CategoryOverridesUpdated> || std::is_same_v<E, core::ChannelUpdated> ||
    std::is_same_v<E, core::ChannelOverridesUpdated> || std::is_same_v<E, core::ChannelDeleted> ||
    std::is_same_v<E, core::CategoryDeleted> || std::is_same_v<E, core::ChannelsReordered> ||
    std::is_same_v<E, core::ConversationCreated> || std::is_same_v<E, core::ConversationLeft>;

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
    if constexpr (std::is_same_v<E, core::ConversationCreated>) return e.conversation.id;
    return std::nullopt;
}
template <class E>
std::optional<core::Id> explains_channels_removed(const E& e) {
    if constexpr (std::is_same_v<E, core::ChannelDeleted>) return e.channel;
    if constexpr (std::is_same_v<E, core::ConversationLeft>) return e.conversation;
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

bool is_participant(const core::Community& community, core::ConversationId id, core::UserId user) {
    auto conversation = community.conversations.find(id);
    if (conversation == community.conversations.end()) return false;
    const auto& members = conversation->second.members;
    return std::find(members.begin(), members.end(), user) != members.end();
}

bool may_see_invites_of(Permissions base, core::UserId creator, core::UserId user) {
    return base.contains(Permissions::MANAGE_INVITES) ||
           (creator == user && base.contains(Permissions::CREATE_INVITES));
}

// Step 5 for the kinds that are not decided by the channel gate: the community lock is held.
template <class E>
Filtered::Dispatch decide(const core::Community& community, core::UserId user, const E& e,
                          std::optional<core::Event>& rewritten) {
    using D = Filtered::Dispatch;
    auto pass = [](bool yes) { return yes ? D::published : D::none; };
    if constexpr (std::is_same_v<E, core::CategoryCreated> || std::is_same_v<E, core::CategoryOverridesUpdated> ||
                  std::is_same_v<E, core::CategoryUpdated>) {
        return pass(community.can_view_category(user, e.category));
    } else if constexpr (std::is_same_v<E, core::InviteCreated>) {
        return pass(may_see_invites_of(community.base_permissions(user), e.invite.creator, user));
    } else if constexpr (std::is_same_v<E, core::InviteUsed> || std::is_same_v<E, core::InviteRevoked>) {
        return pass(may_see_invites_of(community.base_permissions(user), e.creator, user));
    } else if constexpr (std::is_same_v<E, core::MemberKicked>) {
        if (!e.reason || e.user == user || community.base_permissions(user).contains(Permissions::KICK_MEMBERS)) {
            return D::published;
        }
        rewritten = core::MemberKicked{e.actor, e.user, std::nullopt, e.timestamp_ms};
        return D::rewritten;
    } else if constexpr (std::is_same_v<E, core::MemberBanned>) {
        if (community.base_permissions(user).contains(Permissions::BAN_MEMBERS)) return D::published;
        rewritten = core::MemberLeft{e.ban.user};
        return D::rewritten;
    } else if constexpr (std::is_same_v<E, core::MemberUnbanned>) {
        return pass(community.base_permissions(user).contains(Permissions::BAN_MEMBERS));
    } else if constexpr (std::is_same_v<E, core::FileUploaded>) {
        return pass(e.file.uploader == user || community.base_permissions(user).contains(Permissions::MANAGE_FILES));
    } else if constexpr (std::is_same_v<E, core::FileDeleted>) {
        return pass(e.uploader == user || community.base_permissions(user).contains(Permissions::MANAGE_FILES));
    } else if constexpr (std::is_same_v<E, core::CategoriesReordered>) {
        std::vector<core::CategoryId> kept;
        for (auto id : e.categories) {
            if (community.can_view_category(user, id)) kept.push_back(id);
        }
        if (kept.size() == e.categories.size()) return D::published;
        auto copy = e;
        copy.categories = std::move(kept);
        rewritten = std::move(copy);
        return D::rewritten;
    } else if constexpr (std::is_same_v<E, core::ChannelsReordered>) {
        std::vector<core::ChannelId> kept;
        for (auto id : e.channels) {
            if (community.channel_permissions(user, id).contains(Permissions::VIEW_CHANNEL)) kept.push_back(id);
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
        return pass(e.user == user || is_participant(community, e.conversation, user));
    } else if constexpr (std::is_same_v<E, core::ConversationCommitted>) {
        return pass(is_participant(community, e.conversation, user));
    } else {
        static_assert(kForAll<E>, "every kind needs its rule");
        return D::published;
    }
}

// The channel a channel-bound kind is decided by, without the community lock.
template <class E>
constexpr bool kGatedOnChannel =
    std::is_same_v<E, core::ChannelCreated> || std::is_same_v<E, core::ChannelUpdated> ||
    std::is_same_v<E, core::ChannelOverridesUpdated> || std::is_same_v<E, core::MessageCreated> ||
    std::is_same_v<E, core::ReactionAdded> || std::is_same_v<E, core::ReactionRemoved> ||
    std::is_same_v<E, core::VoiceStateChanged> || std::is_same_v<E, core::ChannelDeleted>;

template <class E>
Filtered filter_kind(std::mutex& community_mutex, const core::Community& community, GatewayConnection& connection,
                     const E& e, std::uint32_t intent) {
    Filtered out;
    bool was_visible = false;
    if constexpr (std::is_same_v<E, core::ChannelDeleted>) was_visible = connection.channels.contains(e.channel);

    if constexpr (kRecomputes<E>) {
        std::scoped_lock lock{community_mutex};
        if (!community.members.contains(connection.user)) return out;
        bool build = false;
        const auto permissions = community.base_permissions(connection.user).bits() & kViewBits;
        if (permissions != connection.view_permissions) {
            connection.view_permissions = permissions;
            build = true;
        }
        if (!update_set(connection.channels, visible_channels(community, connection.user), explains_channels_added(e),
                        explains_channels_removed(e))) {
            build = true;
        }
        if (!update_set(connection.categories, visible_categories(community, connection.user), explains_categories_added(e),
                        explains_categories_removed(e))) {
            build = true;
        }
        // Built under the same hold as the sets, so the view and the sets agree.
        if (build) out.resync = core::view_for(community, connection.user);
    }

    if constexpr (kGatedOnChannel<E>) {
        bool open = false;
        if constexpr (std::is_same_v<E, core::ChannelDeleted>) {
            open = was_visible;
        } else if constexpr (std::is_same_v<E, core::VoiceStateChanged>) {
            open = !e.channel || connection.channels.contains(*e.channel);
        } else {
            open = connection.channels.contains(e.channel);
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
            std::scoped_lock lock{community_mutex};
            out.dispatch = decide(community, connection.user, e, out.rewritten);
        }
        return out;
    }
}

}  // namespace

Filtered filter_event(std::mutex& community_mutex, const core::Community& community, GatewayConnection& connection,
                      const SequencedEvent& published) {
    const auto intent = kIntentOf[published.event.index()];
    return std::visit([&](const auto& e) { return filter_kind(community_mutex, community, connection, e, intent); },
                      published.event);
}

}  // namespace corvane::server::gateway
