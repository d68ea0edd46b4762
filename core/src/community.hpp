#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/permissions.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

inline constexpr std::size_t kModerationLogLimit = 1000;

// The community aggregate: every record by value, referring to one another by
// id only, so a copy is a complete independent scratch community. Rules read
// it; apply() alone changes it (besides the one direct write of the owner when
// the setup token is redeemed). The caller holds the community lock.
struct Community {
    std::string name;
    Server server;
    std::optional<RoleId> default_role;
    std::map<CategoryId, Category> categories;
    std::map<ChannelId, ChannelInfo> channels;
    std::map<UserId, MemberInfo> members;
    std::map<UserId, VoiceState> voice_states;
    ServerSettings settings;
    std::map<InviteId, Invite> invites;
    std::map<UserId, Ban> bans;
    std::map<FileId, FileMeta> files;
    std::map<EmojiId, Emoji> emojis;
    std::map<FileId, AttachmentRef> attachments;
    std::deque<ModerationEntry> moderation_log;  // oldest first, newest 1000 kept
    std::map<ConversationId, Conversation> conversations;

    // An empty community with default settings and no owner.
    static Community empty(std::string name);

    // The five events that give a new instance its starting structure, with
    // ids drawn by the caller in this order: role "Mitglied", categories
    // "Textkanäle" and "Sprachkanäle", text channel "allgemein", voice
    // channel "Lobby".
    static std::vector<Event> seed_events(const std::array<Id, 5>& ids);
    // A new instance: empty, seeded through apply(), then default role and
    // join policy set directly.
    static Community seeded(std::string name, JoinPolicy join_policy, const std::array<Id, 5>& ids);

    // --- Applying events -------------------------------------------------
    // Never fails: a change to a record that is missing is skipped, every
    // other effect of the event still happens.
    void apply(const Event& event);

    // Where a channel placed under `parent` goes: after the last one there,
    // saturating at the largest position.
    Position next_channel_position(std::optional<CategoryId> parent) const;
    Position next_category_position() const;
    void push_moderation_entry(ModerationEntry entry);
    // Removes the member, its voice state and its places in conversations,
    // and drops every conversation left without members.
    void remove_member(UserId user);

    // --- Permissions -----------------------------------------------------
    Permissions base_permissions(UserId user) const;
    // For a conversation: 0x7 to a participant who is a member, else nothing.
    Permissions channel_permissions(UserId user, Id channel_or_conversation) const;
    // NotMember, UnknownChannel (also for a conversation the user is not in),
    // or MissingPermission with exactly the missing bits.
    Result<void, CoreError> require_channel_permission(UserId user, Id channel_or_conversation,
                                                       Permissions required) const;
    bool can_view_category(UserId user, CategoryId category) const;

    // --- Structure -------------------------------------------------------
    // Position ascending, then id ascending.
    std::vector<std::reference_wrapper<const Category>> sorted_categories() const;
    // The channels directly under `parent` (none: top level), position then id.
    std::vector<std::reference_wrapper<const ChannelInfo>> channels_under(
        std::optional<CategoryId> parent) const;

    bool operator==(const Community&) const = default;

private:
    void on(const MemberJoined& e);
    void on(const MemberLeft& e);
    void on(const ProfileUpdated& e);
    void on(const RoleCreated& e);
    void on(const RoleUpdated& e);
    void on(const RoleDeleted& e);
    void on(const RolesReordered& e);
    void on(const RoleAssigned& e);
    void on(const RoleUnassigned& e);
    void on(const CategoryCreated& e);
    void on(const ChannelCreated& e);
    void on(const CategoryOverridesUpdated& e);
    void on(const ChannelUpdated& e);
    void on(const ChannelOverridesUpdated& e);
    void on(const ChannelDeleted& e);
    void on(const MessageCreated& e);
    void on(const VoiceStateChanged& e);
    void on(const ServerUpdated& e);
    void on(const InviteCreated& e);
    void on(const InviteUsed& e);
    void on(const InviteRevoked& e);
    void on(const MemberKicked& e);
    void on(const MemberDisconnected& e);
    void on(const BotRemoved& e);
    void on(const MemberBanned& e);
    void on(const MemberUnbanned& e);
    void on(const MemberVoiceModerated& e);
    void on(const FileUploaded& e);
    void on(const FileDeleted& e);
    void on(const EmojiCreated& e);
    void on(const EmojiUpdated& e);
    void on(const EmojiDeleted& e);
    void on(const CategoryUpdated& e);
    void on(const CategoryDeleted& e);
    void on(const CategoriesReordered& e);
    void on(const ChannelsReordered& e);
    void on(const ReactionAdded& e);
    void on(const ReactionRemoved& e);
    void on(const ConversationCreated& e);
    void on(const ConversationLeft& e);
    void on(const ConversationCommitted& e);
};

}  // namespace corvane::core
