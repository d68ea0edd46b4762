/*
 * Holds a community's state and changes it only by applying events one at a time. Apply dispatches
 * each event to the matching on overload, which edits the member, role, category, channel, invite,
 * file, emoji, ban and conversation maps in place. Deletions cascade into the records that refer
 * to what was removed. Positions of new or moved channels and categories come from the current
 * highest sibling position, so the order in which events are applied decides the layout. Seeding
 * builds a community from five fixed events whose ids the caller supplies.
 */
#include "core/src/community.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace corvane::core {
namespace {

// One past `position`, held at the top instead of wrapping to 0.
Position after(Position position) { return position == kMaxPosition ? kMaxPosition : position + 1; }

// Adds in 64 bits and caps the result at kMaxPosition. For example, base kMaxPosition - 1 plus
// offset 3 comes back as kMaxPosition.
Position saturating_add(Position base, std::size_t offset) {
    const std::uint64_t sum = std::uint64_t{base} + offset;
    return sum > kMaxPosition ? kMaxPosition : static_cast<Position>(sum);
}

// Erase-remove: drops every element matching pred and keeps the survivors in their relative order.
template <class T, class Pred>
void erase_if_vec(std::vector<T>& list, Pred pred) {
    list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

// Drops only role-targeted overrides for this role. Everyone and member entries are kept even if
// their id equals the role's.
void drop_role_overrides(std::vector<Override>& overrides, RoleId role) {
    erase_if_vec(overrides, [&](const Override& o) {
        return o.target.kind == OverrideTarget::Kind::role && o.target.id == role;
    });
}

// Strips from every member the assignments bound to exactly this scope. Used when the channel or
// category the scope names is deleted.
void drop_scoped_assignments(std::map<UserId, MemberInfo>& members, Scope scope) {
    for (auto& [user, member] : members) {
        erase_if_vec(member.assignments, [&](const RoleAssignment& a) { return a.scope == scope; });
    }
}

}  // namespace

Community Community::empty(std::string name) {
    Community community;
    community.name = std::move(name);
    return community;
}

// ids[0] becomes the role, ids[1] and ids[2] the two categories, and ids[3] and ids[4] the
// channels. Each channel is placed under the category id listed beside it.
std::vector<Event> Community::seed_events(const std::array<Id, 5>& ids) {
    // VIEW_CHANNEL, READ_HISTORY, SEND_MESSAGES, ADD_REACTIONS, JOIN_VOICE,
    // SPEAK, STREAM and VIDEO: what an ordinary member needs from day one.
    const Permissions member_permissions{0x30003f};
    // Order matters for positions: the first CategoryCreated takes position 0 in an empty
    // community, and the second takes 1.
    return {
        RoleCreated{Role{ids[0], "Mitglied", std::nullopt, 0, member_permissions, std::nullopt}},
        CategoryCreated{ids[1], "Textkanäle"},
        CategoryCreated{ids[2], "Sprachkanäle"},
        ChannelCreated{ids[3], ids[1], "allgemein", ChannelKind::text, {}},
        ChannelCreated{ids[4], ids[2], "Lobby", ChannelKind::voice, {}},
    };
}

// The seed events go through the ordinary handlers. Default role and join policy are then set
// directly, since no seed event carries them.
Community Community::seeded(std::string name, JoinPolicy join_policy, const std::array<Id, 5>& ids) {
    Community community = empty(std::move(name));
    for (const Event& event : seed_events(ids)) community.apply(event);
    community.default_role = ids[0];
    community.settings.join_policy = join_policy;
    return community;
}

// --- Structure queries ---------------------------------------------------

std::vector<std::reference_wrapper<const Category>> Community::sorted_categories() const {
    std::vector<std::reference_wrapper<const Category>> list;
    list.reserve(categories.size());
    for (const auto& [id, category] : categories) list.emplace_back(category);
    // The map already yields ids ascending, so a stable sort by position alone
    // gives position-then-id.
    std::stable_sort(list.begin(), list.end(), [](const Category& a, const Category& b) {
        return a.position < b.position;
    });
    return list;
}

// Picks channels whose parent equals `parent` exactly, so nullopt selects the top-level ones. Ties
// in position fall back to ascending id, because the map is walked in id order and the sort is
// stable.
std::vector<std::reference_wrapper<const ChannelInfo>> Community::channels_under(
    std::optional<CategoryId> parent) const {
    std::vector<std::reference_wrapper<const ChannelInfo>> list;
    for (const auto& [id, channel] : channels) {
        if (channel.category == parent) list.emplace_back(channel);
    }
    std::stable_sort(list.begin(), list.end(), [](const ChannelInfo& a, const ChannelInfo& b) {
        return a.position < b.position;
    });
    return list;
}

// Returns one past the highest category position, or 0 when there are none. With positions 0, 4
// and 2 the next is 5; gaps are not reused.
Position Community::next_category_position() const {
    Position next = 0;
    for (const auto& [id, category] : categories) next = std::max(next, after(category.position));
    return next;
}

// Follows the same rule but counts only one parent's channels, so each category numbers its
// channels on its own.
Position Community::next_channel_position(std::optional<CategoryId> parent) const {
    Position next = 0;
    for (const auto& [id, channel] : channels) {
        if (channel.category == parent) next = std::max(next, after(channel.position));
    }
    return next;
}

// --- Shared steps ----------------------------------------------------------

void Community::push_moderation_entry(ModerationEntry entry) {
    // The log keeps only the newest kModerationLogLimit entries, trimming the oldest from the
    // front.
    moderation_log.push_back(std::move(entry));
    while (moderation_log.size() > kModerationLogLimit) moderation_log.pop_front();
}

// Drops the member record (its assignments with it), its voice state and its place in every
// conversation. Bans are untouched.
void Community::remove_member(UserId user) {
    members.erase(user);
    voice_states.erase(user);
    for (auto& [id, conversation] : conversations) {
        erase_if_vec(conversation.members, [&](UserId m) { return m == user; });
    }
    // Also sweeps conversations that were already empty before this member left.
    std::erase_if(conversations, [](const auto& entry) { return entry.second.members.empty(); });
}

// --- Applying events --------------------------------------------------------

void Community::apply(const Event& event) {
    // Each Event alternative needs an on overload; one with none fails to compile rather than
    // being skipped.
    std::visit([this](const auto& e) { on(e); }, event);
}

// A rejoin replaces the whole record, so earlier assignments and server mute or deafen flags are
// not carried over.
void Community::on(const MemberJoined& e) {
    MemberInfo member;
    member.user = e.user;
    member.profile = e.profile;
    members.insert_or_assign(e.user, std::move(member));
}

void Community::on(const MemberLeft& e) { remove_member(e.user); }

void Community::on(const ProfileUpdated& e) {
    // Updates for someone who is not a member are ignored.
    if (auto it = members.find(e.user); it != members.end()) it->second.profile = e.profile;
}

// Create and update both insert-or-assign: on an unknown id either one adds the role, and on a
// known id it replaces it whole.
void Community::on(const RoleCreated& e) { server.roles.insert_or_assign(e.role.id, e.role); }

void Community::on(const RoleUpdated& e) { server.roles.insert_or_assign(e.role.id, e.role); }

// Deleting a role also removes assignments of it in every scope, role overrides naming it on
// channels and categories, the default role, and any invite's role.
void Community::on(const RoleDeleted& e) {
    const RoleId role = e.role;
    server.roles.erase(role);
    for (auto& [user, member] : members) {
        erase_if_vec(member.assignments, [&](const RoleAssignment& a) { return a.role == role; });
    }
    for (auto& [id, channel] : channels) drop_role_overrides(channel.overrides, role);
    // A list emptied here stays as an empty entry: the category keeps showing
    // that it has (now no) overrides until someone sets them again.
    for (auto& [id, overrides] : server.category_overrides) drop_role_overrides(overrides, role);
    if (default_role == role) default_role.reset();
    for (auto& [id, invite] : invites) {
        if (invite.role == role) invite.role.reset();
    }
}

// Ids of roles that do not exist are skipped, and unlisted roles keep their positions.
void Community::on(const RolesReordered& e) {
    for (const RolePosition& p : e.positions) {
        if (auto it = server.roles.find(p.role); it != server.roles.end()) it->second.position = p.position;
    }
}

// Assignments to non-members are dropped, and one equal to an assignment already held is not added
// again.
void Community::on(const RoleAssigned& e) {
    auto it = members.find(e.user);
    if (it == members.end()) return;
    auto& assignments = it->second.assignments;
    if (std::find(assignments.begin(), assignments.end(), e.assignment) == assignments.end()) {
        assignments.push_back(e.assignment);
    }
}

// Removes every held assignment equal to the given one. An assignment with a different scope
// stays.
void Community::on(const RoleUnassigned& e) {
    if (auto it = members.find(e.user); it != members.end()) {
        erase_if_vec(it->second.assignments, [&](const RoleAssignment& a) { return a == e.assignment; });
    }
}

// The position is taken before insertion. Recreating an existing id therefore counts its old slot
// and moves it to the end.
void Community::on(const CategoryCreated& e) {
    categories.insert_or_assign(e.category, Category{e.category, e.name, next_category_position()});
}

// The channel is appended after its current siblings under e.category. Recreating an existing id
// there likewise moves it to the end.
void Community::on(const ChannelCreated& e) {
    ChannelInfo channel;
    channel.id = e.channel;
    channel.category = e.category;
    channel.overrides = e.overrides;
    channel.name = e.name;
    channel.kind = e.kind;
    channel.position = next_channel_position(e.category);
    channels.insert_or_assign(e.channel, std::move(channel));
}

// An empty list removes the entry whether or not the category exists. A non-empty one is stored
// only for an existing category.
void Community::on(const CategoryOverridesUpdated& e) {
    if (e.overrides.empty()) {
        server.category_overrides.erase(e.category);
    } else if (categories.contains(e.category)) {
        server.category_overrides.insert_or_assign(e.category, e.overrides);
    }
}

void Community::on(const ChannelUpdated& e) {
    // Taken before the channel moves, so it lands after the new parent's last.
    const Position position = next_channel_position(e.category);
    auto it = channels.find(e.channel);
    if (it == channels.end()) return;
    ChannelInfo& channel = it->second;
    // The position changes only on a move between parents, so a rename in place keeps its slot.
    // Example: moving under a category whose channels sit at 0 and 1 gives position 2.
    if (channel.category != e.category) {
        channel.category = e.category;
        channel.position = position;
    }
    channel.name = e.name;
}

void Community::on(const ChannelOverridesUpdated& e) {
    if (auto it = channels.find(e.channel); it != channels.end()) it->second.overrides = e.overrides;
}

// Also clears the default channel if it pointed here, voice states in this channel, attachments
// recorded for it, and role assignments scoped to it.
void Community::on(const ChannelDeleted& e) {
    const ChannelId channel = e.channel;
    channels.erase(channel);
    if (settings.default_channel == channel) settings.default_channel.reset();
    std::erase_if(voice_states, [&](const auto& entry) { return entry.second.channel == channel; });
    std::erase_if(attachments, [&](const auto& entry) { return entry.second.channel == channel; });
    drop_scoped_assignments(members, Scope::channel(channel));
}

// The message itself is not stored here. Each attachment's channel and message are recorded so
// channel and file deletions can find them.
void Community::on(const MessageCreated& e) {
    for (const Attachment& attachment : e.attachments) {
        attachments.insert_or_assign(attachment.id, AttachmentRef{e.channel, e.message});
    }
}

// A channel sets or replaces the user's voice state; none means the user left voice.
void Community::on(const VoiceStateChanged& e) {
    if (e.channel) {
        voice_states.insert_or_assign(
            e.user, VoiceState{*e.channel, e.self_muted, e.self_deafened, e.self_stream, e.self_video});
    } else {
        voice_states.erase(e.user);
    }
}

// Settings are replaced whole, so the event must carry every setting, not only the changed ones.
void Community::on(const ServerUpdated& e) {
    name = e.name;
    settings = e.settings;
}

void Community::on(const InviteCreated& e) { invites.insert_or_assign(e.invite.id, e.invite); }

void Community::on(const InviteUsed& e) {
    if (auto it = invites.find(e.invite); it != invites.end()) {
        std::uint32_t& uses = it->second.uses;
        // The use count stops at the largest 32-bit value instead of wrapping to zero.
        if (uses != 4294967295u) ++uses;
    }
}

void Community::on(const InviteRevoked& e) { invites.erase(e.invite); }

// This only logs; the member stays. A kick of a non-member logs nothing.
void Community::on(const MemberKicked& e) {
    auto it = members.find(e.user);
    if (it == members.end()) return;
    push_moderation_entry(ModerationEntry{ModerationAction::kick, e.user, it->second.profile.username,
                                          e.actor, e.reason, e.timestamp_ms});
}

void Community::on(const MemberDisconnected& e) {
    auto it = members.find(e.user);
    if (it == members.end()) return;
    push_moderation_entry(ModerationEntry{ModerationAction::disconnect, e.user,
                                          it->second.profile.username, e.actor, std::nullopt,
                                          e.timestamp_ms});
}

void Community::on(const BotRemoved& e) { remove_member(e.user); }

// The log takes the username from the ban, not from the member record erased just before.
void Community::on(const MemberBanned& e) {
    const Ban& ban = e.ban;
    remove_member(ban.user);
    bans.insert_or_assign(ban.user, ban);
    push_moderation_entry(
        ModerationEntry{ModerationAction::ban, ban.user, ban.username, ban.actor, ban.reason, ban.created_ms});
}

void Community::on(const MemberUnbanned& e) {
    auto it = bans.find(e.user);
    if (it == bans.end()) return;
    // The username is moved out before erase destroys the entry. Unbanning someone not banned logs
    // nothing.
    std::string username = std::move(it->second.username);
    bans.erase(it);
    push_moderation_entry(ModerationEntry{ModerationAction::unban, e.user, std::move(username), e.actor,
                                          std::nullopt, e.timestamp_ms});
}

void Community::on(const MemberVoiceModerated& e) {
    if (auto it = members.find(e.user); it != members.end()) {
        it->second.server_muted = e.muted;
        it->second.server_deafened = e.deafened;
    }
}

void Community::on(const FileUploaded& e) { files.insert_or_assign(e.file.id, e.file); }

// A file id may appear in several places, and all of these are cleared: the file table, the
// attachment index keyed by file id, the server icon, sounds, member avatars, and emojis using the
// file.
void Community::on(const FileDeleted& e) {
    const FileId file = e.file;
    files.erase(file);
    attachments.erase(file);
    if (settings.icon == file) settings.icon.reset();
    std::erase_if(settings.sounds, [&](const auto& entry) { return entry.second == file; });
    for (auto& [user, member] : members) {
        if (member.profile.avatar == file) member.profile.avatar.reset();
    }
    std::erase_if(emojis, [&](const auto& entry) { return entry.second.file == file; });
}

void Community::on(const EmojiCreated& e) { emojis.insert_or_assign(e.emoji.id, e.emoji); }

void Community::on(const EmojiUpdated& e) { emojis.insert_or_assign(e.emoji.id, e.emoji); }

void Community::on(const EmojiDeleted& e) { emojis.erase(e.emoji); }

void Community::on(const CategoryUpdated& e) {
    if (auto it = categories.find(e.category); it != categories.end()) it->second.name = e.name;
}

void Community::on(const CategoryDeleted& e) {
    const CategoryId category = e.category;
    server.category_overrides.erase(category);
    // Channels move only if the category existed; its overrides and scoped assignments are dropped
    // either way.
    if (categories.erase(category) != 0) {
        // Orphaned channels follow the existing top level in their old order.
        std::vector<ChannelId> orphans;
        for (const ChannelInfo& channel : channels_under(category)) orphans.push_back(channel.id);
        // The base is taken before any orphan moves. Example: top-level channels at 0 and 1, plus
        // orphans that sat at 0 and 3, end up with the orphans at 2 and 3.
        const Position base = next_channel_position(std::nullopt);
        for (std::size_t i = 0; i < orphans.size(); ++i) {
            ChannelInfo& channel = channels.at(orphans[i]);
            channel.category.reset();
            channel.position = saturating_add(base, i);
        }
    }
    drop_scoped_assignments(members, Scope::category(category));
}

void Community::on(const CategoriesReordered& e) {
    // Positions follow list index. Unknown ids still use up an index, and unlisted categories keep
    // their old positions.
    for (std::size_t i = 0; i < e.categories.size(); ++i) {
        if (auto it = categories.find(e.categories[i]); it != categories.end()) {
            it->second.position = saturating_add(0, i);
        }
    }
}

void Community::on(const ChannelsReordered& e) {
    // An unknown target category refuses the whole event. Otherwise listed channels move under it,
    // or to the top level, with positions by index.
    if (e.category && !categories.contains(*e.category)) return;
    for (std::size_t i = 0; i < e.channels.size(); ++i) {
        if (auto it = channels.find(e.channels[i]); it != channels.end()) {
            it->second.category = e.category;
            it->second.position = saturating_add(0, i);
        }
    }
}

// Reactions leave the community state unchanged.
void Community::on(const ReactionAdded&) {}

void Community::on(const ReactionRemoved&) {}

void Community::on(const ConversationCreated& e) {
    conversations.insert_or_assign(e.conversation.id, e.conversation);
}

void Community::on(const ConversationLeft& e) {
    auto it = conversations.find(e.conversation);
    if (it == conversations.end()) return;
    auto& list = it->second.members;
    erase_if_vec(list, [&](UserId m) { return m == e.user; });
    // The last participant leaving removes the conversation.
    if (list.empty()) conversations.erase(it);
}

void Community::on(const ConversationCommitted& e) {
    // Wraps only at the u64 limit, which no real group reaches.
    if (auto it = conversations.find(e.conversation); it != conversations.end()) it->second.epoch = e.epoch + 1;
}

}  // namespace corvane::core
