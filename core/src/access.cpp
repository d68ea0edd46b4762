/*
 * Builds read-only snapshots of what members may see and do in a community. Each snapshot has a
 * structure (server settings, category ids and channels) and a member index cut into parts sorted
 * by user, each part held by shared pointer under the lowest id it covers. Access::of with only
 * the community builds both anew. Given a previous snapshot and the Changes noted from a batch of
 * events, it shares the old structure unless something structural or the owner changed, and copies
 * only the member parts that are found to differ. Queries pass the member's entry and the
 * structure to the server's permission functions, and a non-member gets nothing.
 */
#include "core/src/access.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

namespace corvane::core {
namespace {

// Small enough that copying a changed part costs little, large enough that a snapshot of a big
// community holds few parts. A part that grows to twice this is split.
constexpr std::size_t kPartSize = 256;

using Part = std::vector<Member>;

// Once more users than this are noted, note() stops listing them and asks for a walk of all
// members instead.
constexpr std::size_t kNotedMembersLimit = 4096;

// An entry keeps only the user id and the role assignments, so members_compared judges a range
// unchanged by those two alone.
Member entry(const MemberInfo& live) { return Member{live.user, live.assignments}; }

// Copies the server settings, the category ids and each channel's Channel part (the cast drops
// whatever else the community keeps per channel). It also lists each category's channels in the
// order the community yields them; the end hint suits inserts that arrive in ascending key order.
std::shared_ptr<const Access::Structure> structure_of(const Community& community) {
    auto structure = std::make_shared<Access::Structure>();
    structure->server = community.server;
    for (const auto& [id, category] : community.categories) {
        structure->categories.insert(structure->categories.end(), id);
    }
    for (const auto& [id, channel] : community.channels) {
        structure->channels.emplace_hint(structure->channels.end(), id, static_cast<const Channel&>(channel));
        if (channel.category) structure->channels_in[*channel.category].push_back(id);
    }
    return structure;
}

// starts and parts stay parallel: starts[i] is the lowest id that part i covers.
void add_part(Access::Members& out, Id start, Part part) {
    out.starts.push_back(start);
    out.parts.push_back(std::make_shared<const Part>(std::move(part)));
}

// Every member anew, in parts of kPartSize.
Access::Members members_of(const Community& community) {
    // The first part starts at 0 and each later one at the id of its first member. The last part
    // is added even when empty, so an empty community still yields one part; 600 members give
    // parts of 256, 256 and 88.
    Access::Members out;
    Part part;
    Id start = 0;
    for (const auto& [id, member] : community.members) {
        if (part.size() == kPartSize) {
            add_part(out, start, std::move(part));
            part.clear();
            start = id;
        }
        part.push_back(entry(member));
    }
    add_part(out, start, std::move(part));
    return out;
}

// The parts of `previous`, with the entries of the named users brought in line with the
// community: only the parts that hold one of them are copied.
Access::Members members_after(const Community& community, const Access::Members& previous,
                              std::vector<UserId> users) {
    // Users arrive in event order and may repeat; once sorted and made unique, one cursor can move
    // through them while the parts are walked in order.
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    Access::Members out;
    auto user = users.begin();
    for (std::size_t i = 0; i < previous.parts.size(); ++i) {
        const bool last = i + 1 == previous.parts.size();
        const Id start = previous.starts[i];
        // Part i covers ids from starts[i] up to, but not including, starts[i + 1]; the last part
        // covers everything above its start.
        const auto in_range = [&](UserId id) { return last || id < previous.starts[i + 1]; };
        // A part that holds none of the users is shared with previous, not copied.
        if (user == users.end() || !in_range(*user)) {
            out.starts.push_back(start);
            out.parts.push_back(previous.parts[i]);
            continue;
        }
        Part part = *previous.parts[i];
        for (; user != users.end() && in_range(*user); ++user) {
            // lower_bound relies on the part being sorted by user, and inserting at its result
            // keeps that order.
            auto at = std::lower_bound(part.begin(), part.end(), *user,
                                       [](const Member& m, UserId id) { return m.user < id; });
            const bool kept = at != part.end() && at->user == *user;
            const auto live = community.members.find(*user);
            // A user gone from the community is erased, a user still present gets its assignments
            // refreshed, and a new one is inserted.
            if (live == community.members.end()) {
                if (kept) part.erase(at);
            } else if (kept) {
                at->assignments = live->second.assignments;
            } else {
                part.insert(at, entry(live->second));
            }
        }
        // An emptied range after the first joins the one before it, which holds nothing of it.
        if (part.empty() && !out.parts.empty()) continue;
        // A part of 512 or more entries is halved: 512 entries become two parts of 256, the second
        // starting at the id of the 257th entry.
        if (part.size() >= 2 * kPartSize) {
            const auto half = part.begin() + static_cast<std::ptrdiff_t>(part.size() / 2);
            const Id second = half->user;
            Part upper(half, part.end());
            part.erase(half, part.end());
            add_part(out, start, std::move(part));
            add_part(out, second, std::move(upper));
        } else {
            add_part(out, start, std::move(part));
        }
    }
    return out;
}

// Every member walked, but a range whose entries are all as they were keeps its part: for the
// changes that may touch any member and mostly touch few.
Access::Members members_compared(const Community& community, const Access::Members& previous) {
    // One pass over the community's members in id order, set against the previous ranges: the
    // members inside each range are gathered and compared entry by entry.
    Access::Members out;
    auto it = community.members.begin();
    const auto end = community.members.end();
    for (std::size_t i = 0; i < previous.parts.size(); ++i) {
        const bool last = i + 1 == previous.parts.size();
        const auto& kept = *previous.parts[i];
        Part part;
        bool unchanged = true;
        for (; it != end && (last || it->first < previous.starts[i + 1]); ++it) {
            const auto at = part.size();
            // Unchanged needs the same user with the same assignments at every position; the size
            // check below also catches a range whose last members left.
            unchanged = unchanged && at < kept.size() && kept[at].user == it->first &&
                        kept[at].assignments == it->second.assignments;
            part.push_back(entry(it->second));
        }
        if (unchanged && part.size() == kept.size()) {
            out.starts.push_back(previous.starts[i]);
            out.parts.push_back(previous.parts[i]);
        } else if (!part.empty() || out.parts.empty()) {
            add_part(out, previous.starts[i], std::move(part));
        }
    }
    return out;
}

}  // namespace

bool changes_view(const Event& event) {
    // Each event type carries compile-time flags, and visiting picks the flag for the alternative
    // the event holds.
    return std::visit([](const auto& e) { return kChangesView<std::decay_t<decltype(e)>>; }, event);
}

bool needs_access(const Event& event) {
    return std::visit([](const auto& e) { return kNeedsAccess<std::decay_t<decltype(e)>>; }, event);
}

// Accumulates over a batch. Role, category and channel changes set structure, the deletions also
// force a walk of all members, and member and assignment events note their user.
void Access::Changes::note(const Event& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RoleCreated> || std::is_same_v<E, RoleUpdated> ||
                          std::is_same_v<E, RolesReordered> || std::is_same_v<E, CategoryCreated> ||
                          std::is_same_v<E, ChannelCreated> || std::is_same_v<E, CategoryOverridesUpdated> ||
                          std::is_same_v<E, ChannelUpdated> || std::is_same_v<E, ChannelOverridesUpdated> ||
                          std::is_same_v<E, ChannelsReordered>) {
                structure = true;
            } else if constexpr (std::is_same_v<E, RoleDeleted> || std::is_same_v<E, ChannelDeleted> ||
                                 std::is_same_v<E, CategoryDeleted>) {
                // They also take the assignments of that role, or scoped to that place, from
                // whichever members held them.
                structure = true;
                all_members = true;
            } else if constexpr (std::is_same_v<E, MemberJoined> || std::is_same_v<E, MemberLeft> ||
                                 std::is_same_v<E, BotRemoved> || std::is_same_v<E, RoleAssigned> ||
                                 std::is_same_v<E, RoleUnassigned>) {
                members.push_back(e.user);
            } else if constexpr (std::is_same_v<E, MemberBanned>) {
                members.push_back(e.ban.user);
            }
        },
        event);
    // A long run of joins without a change of rights between: a walk of all costs no more then.
    if (members.size() > kNotedMembersLimit) {
        all_members = true;
        members.clear();
    }
}

const Member* Access::Members::find(Id id) const {
    if (parts.empty()) return nullptr;
    // starts[0] is 0, so some part's range holds every id.
    const auto at = std::upper_bound(starts.begin(), starts.end(), id) - starts.begin() - 1;
    const auto& part = *parts[static_cast<std::size_t>(at)];
    auto it = std::lower_bound(part.begin(), part.end(), id, [](const Member& m, Id key) { return m.user < key; });
    // nullptr when the id lies in a part's range but belongs to no member.
    return it != part.end() && it->user == id ? &*it : nullptr;
}

std::shared_ptr<const Access> Access::of(const Community& community) {
    auto access = std::make_shared<Access>();
    access->structure_ = structure_of(community);
    access->members_ = members_of(community);
    return access;
}

std::shared_ptr<const Access> Access::of(const Community& community, const Access& previous,
                                         const Changes& changes) {
    auto access = std::make_shared<Access>();
    // The owner is written directly, once, without an event of its own.
    const bool structure = changes.structure || previous.structure_->server.owner != community.server.owner;
    // With no structural change the previous structure is shared, not rebuilt.
    access->structure_ = structure ? structure_of(community) : previous.structure_;
    // all_members chooses the comparing walk; otherwise only the parts holding noted users are
    // copied.
    access->members_ = changes.all_members ? members_compared(community, previous.members_)
                                           : members_after(community, previous.members_, changes.members);
    return access;
}

bool Access::is_member(UserId user) const { return member(user) != nullptr; }

bool Access::holds_role(UserId user, RoleId role) const {
    const Member* m = member(user);
    return m && std::any_of(m->assignments.begin(), m->assignments.end(),
                            [&](const RoleAssignment& a) { return a.role == role; });
}

Permissions Access::base_permissions(UserId user) const {
    const Member* m = member(user);
    return m ? structure_->server.base_permissions(*m) : Permissions::none();
}

Permissions Access::channel_permissions(UserId user, ChannelId channel) const {
    const Member* m = member(user);
    auto it = structure_->channels.find(channel);
    // No permissions for a non-member or for a channel missing from the structure.
    if (!m || it == structure_->channels.end()) return Permissions::none();
    return structure_->server.channel_permissions(*m, it->second);
}

bool Access::can_view_category(UserId user, CategoryId category) const {
    const Member* m = member(user);
    // False for a non-member or an unknown category; the check is given every channel of the
    // structure.
    if (!m || !structure_->categories.contains(category)) return false;
    return structure_->server.can_view_category(*m, category, structure_->channels);
}

VisibleStructure Access::visible(UserId user) const {
    const Member* m = member(user);
    if (!m) return {};
    return visible_structure(structure_->server, *m, structure_->categories, structure_->channels);
}

bool Access::views_channel(UserId user, ChannelId channel) const {
    return channel_permissions(user, channel).contains(Permissions::VIEW_CHANNEL);
}

bool Access::views_category(UserId user, CategoryId category, const std::set<ChannelId>& visible_channels) const {
    const Member* m = member(user);
    if (!m || !structure_->categories.contains(category)) return false;
    const auto& in = channels_in(category);
    // A category that holds an already visible channel is shown without computing its permissions;
    // only otherwise is VIEW_CHANNEL checked on the category itself.
    if (std::any_of(in.begin(), in.end(), [&](ChannelId id) { return visible_channels.contains(id); })) return true;
    return structure_->server.category_permissions(*m, category).contains(Permissions::VIEW_CHANNEL);
}

std::optional<CategoryId> Access::category_of(ChannelId channel) const {
    auto it = structure_->channels.find(channel);
    // nullopt both for an unknown channel and for a channel without a category.
    return it == structure_->channels.end() ? std::nullopt : it->second.category;
}

const std::vector<ChannelId>& Access::channels_in(CategoryId category) const {
    // A static empty list lets a category without channels be answered by reference.
    static const std::vector<ChannelId> none;
    auto it = structure_->channels_in.find(category);
    return it == structure_->channels_in.end() ? none : it->second;
}

std::size_t Access::shared_parts(const Access& other) const {
    // Counts the parts of this snapshot that are the very objects held by other, showing how much
    // the two share.
    std::set<const void*> theirs;
    for (const auto& part : other.members_.parts) theirs.insert(part.get());
    return static_cast<std::size_t>(std::count_if(members_.parts.begin(), members_.parts.end(),
                                                  [&](const auto& part) { return theirs.contains(part.get()); }));
}

}  // namespace corvane::core
