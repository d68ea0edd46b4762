#pragma once

#include <cstddef>
#include <map>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/permissions.hpp"
#include "core/src/records.hpp"

namespace corvane::core {

// The kinds after which a member may see more or less than before.
template <class E>
constexpr bool kChangesView =
    std::is_same_v<E, RoleUpdated> || std::is_same_v<E, RoleDeleted> || std::is_same_v<E, RoleAssigned> ||
    std::is_same_v<E, RoleUnassigned> || std::is_same_v<E, CategoryCreated> || std::is_same_v<E, ChannelCreated> ||
    std::is_same_v<E, CategoryOverridesUpdated> || std::is_same_v<E, ChannelUpdated> ||
    std::is_same_v<E, ChannelOverridesUpdated> || std::is_same_v<E, ChannelDeleted> ||
    std::is_same_v<E, CategoryDeleted> || std::is_same_v<E, ChannelsReordered> ||
    std::is_same_v<E, ConversationCreated> || std::is_same_v<E, ConversationLeft>;

// Of those, the kinds whose effect on a member's view can only be judged against the rights of
// the whole structure. A conversation's own event names everyone whose view it changes (its
// participants, the one who left), so it needs no snapshot.
template <class E>
constexpr bool kNeedsAccess =
    kChangesView<E> && !std::is_same_v<E, ConversationCreated> && !std::is_same_v<E, ConversationLeft>;

bool changes_view(const Event& event);
bool needs_access(const Event& event);

// The channels and categories a member may view: a channel where it holds VIEW_CHANNEL, a category
// by its own overrides and roles or through any channel in it that the member may view. One pass
// over the channels. `categories` and `channels` are maps by id (or, for categories, a set of ids);
// the channels' values are Channel records or built on one.
struct VisibleStructure {
    std::set<ChannelId> channels;
    std::set<CategoryId> categories;
};
template <class Categories, class Channels>
VisibleStructure visible_structure(const Server& server, const Member& member, const Categories& categories,
                                   const Channels& channels);

// Who may see what, frozen at one moment: the structure (roles, categories, channels with their
// overrides) and every member's role assignments. Readers on other threads judge by it without the
// community lock, however much the community has changed since. Immutable once made.
//
// A new snapshot shares with the one before it whatever did not change: the structure whole, as
// long as no event touched it, and the members in parts by id range, of which only those holding
// a changed member are copied. What changed is told by the events applied in between (Changes),
// so making a snapshot never walks the members.
class Access {
public:
    // What the events applied since a snapshot may have changed in the next one.
    struct Changes {
        bool structure = false;    // roles, categories, channels or overrides
        bool all_members = false;  // assignments of members that the events do not name
        std::vector<UserId> members;  // members joined, gone, or with other assignments

        // Adds what the event, just applied, changed.
        void note(const Event& event);
        bool empty() const { return !structure && !all_members && members.empty(); }
    };

    // From nothing. The caller holds the community lock.
    static std::shared_ptr<const Access> of(const Community& community);
    // The community as `previous` was made of, changed only by events whose changes are noted in
    // `changes` (and perhaps a new owner). The caller holds the community lock.
    static std::shared_ptr<const Access> of(const Community& community, const Access& previous,
                                            const Changes& changes);

    bool is_member(UserId user) const;
    // Whether the member holds the role, in any scope: only then does the role's change touch it.
    bool holds_role(UserId user, RoleId role) const;
    // As Community's functions of the same names, for the state this snapshot was made of;
    // conversations are not part of it.
    Permissions base_permissions(UserId user) const;
    Permissions channel_permissions(UserId user, ChannelId channel) const;
    bool can_view_category(UserId user, CategoryId category) const;
    // The channels and categories the user may view; nothing for a non-member.
    VisibleStructure visible(UserId user) const;
    // For a view worked out piece by piece: whether the user may view the one channel; whether it
    // may view the category, given the channels it may view (at least those in that category).
    bool views_channel(UserId user, ChannelId channel) const;
    bool views_category(UserId user, CategoryId category, const std::set<ChannelId>& visible_channels) const;
    // The category a channel is in; none for a top-level channel or one that does not exist.
    std::optional<CategoryId> category_of(ChannelId channel) const;
    // The channels in a category, ascending.
    const std::vector<ChannelId>& channels_in(CategoryId category) const;

    // What this snapshot shares with `other`: the structure, and how many member parts; for
    // tests and measurements.
    bool shares_structure(const Access& other) const { return structure_ == other.structure_; }
    std::size_t shared_parts(const Access& other) const;
    std::size_t parts() const { return members_.parts.size(); }

    struct Structure {
        Server server;
        std::set<CategoryId> categories;
        std::map<ChannelId, Channel> channels;
        std::map<CategoryId, std::vector<ChannelId>> channels_in;  // by the channels' category
    };
    // One id range of members each, ascending by id.
    struct Members {
        std::vector<Id> starts;  // the first id of each part's range; the first is 0
        std::vector<std::shared_ptr<const std::vector<Member>>> parts;
        const Member* find(Id id) const;
    };

private:
    const Member* member(UserId user) const { return members_.find(user); }

    std::shared_ptr<const Structure> structure_;
    Members members_;
};

namespace detail {
inline Id id_of(Id id) { return id; }
template <class Value>
Id id_of(const std::pair<const Id, Value>& entry) {
    return entry.first;
}
}  // namespace detail

template <class Categories, class Channels>
VisibleStructure visible_structure(const Server& server, const Member& member, const Categories& categories,
                                   const Channels& channels) {
    VisibleStructure visible;
    std::set<CategoryId> through_channels;
    for (const auto& [id, channel] : channels) {
        if (!server.channel_permissions(member, channel).contains(Permissions::VIEW_CHANNEL)) continue;
        visible.channels.insert(visible.channels.end(), id);
        if (channel.category) through_channels.insert(*channel.category);
    }
    for (const auto& entry : categories) {
        const CategoryId id = detail::id_of(entry);
        if (through_channels.contains(id) ||
            server.category_permissions(member, id).contains(Permissions::VIEW_CHANNEL)) {
            visible.categories.insert(visible.categories.end(), id);
        }
    }
    return visible;
}

}  // namespace corvane::core
