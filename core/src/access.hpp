#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <type_traits>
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

bool changes_view(const Event& event);

// Who may see what, frozen at one moment: the structure, every member's role assignments and
// every conversation's participants. Readers on other threads judge by it without the community
// lock, however much the community has changed since. Immutable once made.
//
// Members and conversations can be many, so they are kept in parts by id range, and a new
// snapshot shares every part whose content did not change with the one before it: making one
// walks the community once, but copies only what changed.
class Access {
public:
    // The caller holds the community lock. `previous` (another snapshot, possibly of a much
    // older state) only lends parts; the result is the same with or without it.
    static std::shared_ptr<const Access> of(const Community& community, const Access* previous = nullptr);

    bool is_member(UserId user) const;
    // As Community's functions of the same names, for the state this snapshot was made of.
    Permissions base_permissions(UserId user) const;
    Permissions channel_permissions(UserId user, Id channel_or_conversation) const;
    bool can_view_category(UserId user, CategoryId category) const;
    bool is_participant(ConversationId conversation, UserId user) const;
    // The channels and conversations, and the categories, the user may view.
    std::set<Id> visible_channels(UserId user) const;
    std::set<CategoryId> visible_categories(UserId user) const;

    // How many parts this snapshot shares with `other`; for tests and measurements.
    std::size_t shared_parts(const Access& other) const;

    struct Participants {
        ConversationId id = 0;
        std::vector<UserId> members;
        bool operator==(const Participants&) const = default;
    };
    // One id range of members or conversations, ascending by id.
    template <class Entry>
    struct Parts {
        std::vector<Id> starts;  // the first id of each part's range; the first is 0
        std::vector<std::shared_ptr<const std::vector<Entry>>> parts;
        const Entry* find(Id id) const;
    };

private:
    const Member* member(UserId user) const;

    Server server_;
    std::set<CategoryId> categories_;
    std::map<ChannelId, Channel> channels_;
    Parts<Member> members_;
    Parts<Participants> conversations_;
};

}  // namespace corvane::core
