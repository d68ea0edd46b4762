/*
 * Declares each change event of a community as a plain aggregate, and gathers them in the Event
 * variant, whose alternative index is the kind's fixed number. Each struct holds its wire name as
 * a static kName, which event_name reads through std::visit. Each also has a defaulted == that
 * compares all fields in declaration order. Several events carry a whole record (Role, Ban, Emoji,
 * Conversation), while the deletions carry ids. From ServerUpdated on, most kinds open with actor,
 * the user who caused the change.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/emoji_key.hpp"
#include "core/src/ids.hpp"
#include "core/src/message.hpp"
#include "core/src/records.hpp"

namespace corvane::core {

// One change of the community, complete enough that applying it needs nothing
// but the event and the community. Each kind carries its wire name in kName;
// fields are declared in the order its written form lists them.

struct RolePosition {
    // One entry of RolesReordered: a role paired with the position it takes.
    RoleId role = 0;
    Position position = 0;
    bool operator==(const RolePosition&) const = default;
};

// Members
struct MemberJoined {
    // Brings the new member's whole Profile, whereas MemberLeft names only the user.
    static constexpr std::string_view kName = "member_joined";
    UserId user = 0;
    Profile profile;
    bool operator==(const MemberJoined&) const = default;
};
struct MemberLeft {
    static constexpr std::string_view kName = "member_left";
    UserId user = 0;
    bool operator==(const MemberLeft&) const = default;
};
// Carries a whole Profile rather than only the changed fields.
struct ProfileUpdated {
    static constexpr std::string_view kName = "profile_updated";
    UserId user = 0;
    Profile profile;
    bool operator==(const ProfileUpdated&) const = default;
};

// Roles
struct RoleCreated {
    static constexpr std::string_view kName = "role_created";
    // RoleCreated and RoleUpdated have the same layout, a whole Role, so only the alternative's
    // type and kName tell which one is meant.
    Role role;
    bool operator==(const RoleCreated&) const = default;
};
struct RoleUpdated {
    static constexpr std::string_view kName = "role_updated";
    Role role;
    bool operator==(const RoleUpdated&) const = default;
};
struct RoleDeleted {
    static constexpr std::string_view kName = "role_deleted";
    RoleId role = 0;
    bool operator==(const RoleDeleted&) const = default;
};
struct RolesReordered {
    static constexpr std::string_view kName = "roles_reordered";
    std::vector<RolePosition> positions;
    bool operator==(const RolesReordered&) const = default;
};
struct RoleAssigned {
    static constexpr std::string_view kName = "role_assigned";
    UserId user = 0;
    // RoleAssigned and RoleUnassigned share one layout as well, with the RoleAssignment carried
    // whole in both.
    RoleAssignment assignment;
    bool operator==(const RoleAssigned&) const = default;
};
struct RoleUnassigned {
    static constexpr std::string_view kName = "role_unassigned";
    UserId user = 0;
    RoleAssignment assignment;
    bool operator==(const RoleUnassigned&) const = default;
};

// Categories and channels
struct CategoryCreated {
    static constexpr std::string_view kName = "category_created";
    // A category is created with a name only; among these events, CategoryOverridesUpdated is the
    // one that gives a category overrides.
    CategoryId category = 0;
    std::string name;
    bool operator==(const CategoryCreated&) const = default;
};
struct ChannelCreated {
    static constexpr std::string_view kName = "channel_created";
    ChannelId channel = 0;
    // None places the channel outside any category.
    std::optional<CategoryId> category;
    std::string name;
    ChannelKind kind = ChannelKind::text;
    // Unlike a category, a channel brings its override list in the event that creates it.
    std::vector<Override> overrides;
    bool operator==(const ChannelCreated&) const = default;
};
struct CategoryOverridesUpdated {
    static constexpr std::string_view kName = "category_overrides_updated";
    CategoryId category = 0;
    std::vector<Override> overrides;  // the complete new list; empty removes the entry
    bool operator==(const CategoryOverridesUpdated&) const = default;
};
struct ChannelUpdated {
    static constexpr std::string_view kName = "channel_updated";
    ChannelId channel = 0;
    std::optional<CategoryId> category;  // the parent after the change
    std::string name;                    // the name after the change
    bool operator==(const ChannelUpdated&) const = default;
};
struct ChannelOverridesUpdated {
    static constexpr std::string_view kName = "channel_overrides_updated";
    ChannelId channel = 0;
    std::vector<Override> overrides;
    bool operator==(const ChannelOverridesUpdated&) const = default;
};
struct ChannelDeleted {
    static constexpr std::string_view kName = "channel_deleted";
    ChannelId channel = 0;
    bool operator==(const ChannelDeleted&) const = default;
};

// Messages and voice
struct MessageCreated {
    static constexpr std::string_view kName = "message_created";
    MessageId message = 0;
    ChannelId channel = 0;  // a channel or a conversation
    UserId author = 0;
    MessageBody body;
    std::vector<Attachment> attachments;
    TimeMs timestamp_ms = 0;
    std::vector<UserId> mentions;
    bool mention_everyone = false;
    bool operator==(const MessageCreated&) const = default;
};
struct VoiceStateChanged {
    static constexpr std::string_view kName = "voice_state_changed";
    UserId user = 0;
    std::optional<ChannelId> channel;  // none: the member left voice
    // The self_* flags are the member's own voice settings; a moderator's mute and deafen travel
    // separately in MemberVoiceModerated, which names an actor.
    bool self_muted = false;
    bool self_deafened = false;
    bool self_stream = false;
    bool self_video = false;
    bool operator==(const VoiceStateChanged&) const = default;
};

// Server, invitations, moderation and files
struct ServerUpdated {
    static constexpr std::string_view kName = "server_updated";
    // Carries the name and the whole ServerSettings together, so a change to either one sends
    // both.
    UserId actor = 0;
    std::string name;
    ServerSettings settings;
    bool operator==(const ServerUpdated&) const = default;
};
struct InviteCreated {
    static constexpr std::string_view kName = "invite_created";
    UserId actor = 0;
    Invite invite;
    bool operator==(const InviteCreated&) const = default;
};
struct InviteUsed {
    static constexpr std::string_view kName = "invite_used";
    UserId actor = 0;  // the user who joined through it
    InviteId invite = 0;
    // InviteUsed and InviteRevoked name the invite's creator next to its id, since neither carries
    // the Invite record.
    UserId creator = 0;
    bool operator==(const InviteUsed&) const = default;
};
struct InviteRevoked {
    static constexpr std::string_view kName = "invite_revoked";
    UserId actor = 0;
    InviteId invite = 0;
    UserId creator = 0;
    bool operator==(const InviteRevoked&) const = default;
};
struct MemberKicked {
    static constexpr std::string_view kName = "member_kicked";
    UserId actor = 0;
    UserId user = 0;
    // None when the kick came without a reason.
    std::optional<std::string> reason;
    TimeMs timestamp_ms = 0;
    bool operator==(const MemberKicked&) const = default;
};
struct MemberDisconnected {
    static constexpr std::string_view kName = "member_disconnected";
    UserId actor = 0;
    UserId user = 0;
    ChannelId channel = 0;  // the voice channel the member was taken out of
    TimeMs timestamp_ms = 0;
    bool operator==(const MemberDisconnected&) const = default;
};
struct BotRemoved {
    static constexpr std::string_view kName = "bot_removed";
    UserId actor = 0;
    UserId user = 0;
    bool operator==(const BotRemoved&) const = default;
};
struct MemberBanned {
    static constexpr std::string_view kName = "member_banned";
    UserId actor = 0;
    // Carries the whole Ban record, whereas MemberUnbanned names only the user and a time.
    Ban ban;
    bool operator==(const MemberBanned&) const = default;
};
struct MemberUnbanned {
    static constexpr std::string_view kName = "member_unbanned";
    UserId actor = 0;
    UserId user = 0;
    TimeMs timestamp_ms = 0;
    bool operator==(const MemberUnbanned&) const = default;
};
struct MemberVoiceModerated {
    static constexpr std::string_view kName = "member_voice_moderated";
    UserId actor = 0;
    UserId user = 0;
    // Both flags travel in every event, so one event states the full moderated voice state, for
    // example muted true and deafened false.
    bool muted = false;
    bool deafened = false;
    bool operator==(const MemberVoiceModerated&) const = default;
};
struct FileUploaded {
    static constexpr std::string_view kName = "file_uploaded";
    UserId actor = 0;
    FileMeta file;
    bool operator==(const FileUploaded&) const = default;
};
struct FileDeleted {
    static constexpr std::string_view kName = "file_deleted";
    UserId actor = 0;
    FileId file = 0;
    // The uploader travels with the file id, because the file's record is not carried.
    UserId uploader = 0;
    bool operator==(const FileDeleted&) const = default;
};

// Emojis and later structure changes
struct EmojiCreated {
    static constexpr std::string_view kName = "emoji_created";
    UserId actor = 0;
    // EmojiCreated and EmojiUpdated share one layout, the whole Emoji, and are told apart by type
    // alone.
    Emoji emoji;
    bool operator==(const EmojiCreated&) const = default;
};
struct EmojiUpdated {
    static constexpr std::string_view kName = "emoji_updated";
    UserId actor = 0;
    Emoji emoji;
    bool operator==(const EmojiUpdated&) const = default;
};
struct EmojiDeleted {
    static constexpr std::string_view kName = "emoji_deleted";
    UserId actor = 0;
    EmojiId emoji = 0;
    bool operator==(const EmojiDeleted&) const = default;
};
struct CategoryUpdated {
    static constexpr std::string_view kName = "category_updated";
    UserId actor = 0;
    // Only the name travels here; a category's overrides change through CategoryOverridesUpdated.
    CategoryId category = 0;
    std::string name;
    bool operator==(const CategoryUpdated&) const = default;
};
struct CategoryDeleted {
    static constexpr std::string_view kName = "category_deleted";
    UserId actor = 0;
    CategoryId category = 0;
    bool operator==(const CategoryDeleted&) const = default;
};
struct CategoriesReordered {
    static constexpr std::string_view kName = "categories_reordered";
    UserId actor = 0;
    std::vector<CategoryId> categories;  // list order gives the positions
    bool operator==(const CategoriesReordered&) const = default;
};
struct ChannelsReordered {
    static constexpr std::string_view kName = "channels_reordered";
    UserId actor = 0;
    // None means the top level, matching ChannelCreated's optional category.
    std::optional<CategoryId> category;  // the parent the listed channels are placed under
    std::vector<ChannelId> channels;     // list order gives the positions
    bool operator==(const ChannelsReordered&) const = default;
};

// Reactions and encrypted conversations
struct ReactionAdded {
    static constexpr std::string_view kName = "reaction_added";
    MessageId message = 0;
    ChannelId channel = 0;
    UserId user = 0;
    // ReactionAdded and ReactionRemoved have the same fields; the type alone decides whether this
    // user's reaction with this EmojiKey is added or removed.
    EmojiKey emoji;
    bool operator==(const ReactionAdded&) const = default;
};
struct ReactionRemoved {
    static constexpr std::string_view kName = "reaction_removed";
    MessageId message = 0;
    ChannelId channel = 0;
    UserId user = 0;
    EmojiKey emoji;
    bool operator==(const ReactionRemoved&) const = default;
};
struct ConversationCreated {
    static constexpr std::string_view kName = "conversation_created";
    UserId actor = 0;
    // Carries the whole Conversation record.
    Conversation conversation;
    bool operator==(const ConversationCreated&) const = default;
};
struct ConversationLeft {
    static constexpr std::string_view kName = "conversation_left";
    // ConversationLeft has no actor; user is the member who leaves.
    ConversationId conversation = 0;
    UserId user = 0;
    bool operator==(const ConversationLeft&) const = default;
};
struct ConversationCommitted {
    static constexpr std::string_view kName = "conversation_committed";
    ConversationId conversation = 0;
    UserId sender = 0;
    DeviceId device = 0;
    std::uint64_t epoch = 0;  // the epoch the commit was made in
    // Held as opaque bytes; nothing in this header reads them.
    Bytes commit;
    // Optional, and independent of whether added lists any devices.
    std::optional<Bytes> welcome;
    std::vector<DeviceId> added;
    bool operator==(const ConversationCommitted&) const = default;
};

// The variant's index is the kind's fixed number (0 to 40); never reorder.
using Event = std::variant<
    MemberJoined, MemberLeft, ProfileUpdated,                                        // 0-2
    RoleCreated, RoleUpdated, RoleDeleted, RolesReordered, RoleAssigned, RoleUnassigned,  // 3-8
    CategoryCreated, ChannelCreated, CategoryOverridesUpdated, ChannelUpdated,       // 9-12
    ChannelOverridesUpdated, ChannelDeleted,                                         // 13-14
    MessageCreated, VoiceStateChanged,                                               // 15-16
    ServerUpdated, InviteCreated, InviteUsed, InviteRevoked, MemberKicked,           // 17-21
    MemberDisconnected, BotRemoved, MemberBanned, MemberUnbanned,                    // 22-25
    MemberVoiceModerated, FileUploaded, FileDeleted,                                 // 26-28
    EmojiCreated, EmojiUpdated, EmojiDeleted, CategoryUpdated, CategoryDeleted,      // 29-33
    CategoriesReordered, ChannelsReordered,                                          // 34-35
    ReactionAdded, ReactionRemoved, ConversationCreated, ConversationLeft,           // 36-39
    ConversationCommitted>;                                                          // 40

// Counts the variant's alternatives. The assert pins the count at 41, so adding or removing a kind
// fails to compile until this number and the index notes on Event are updated.
inline constexpr std::size_t kEventKinds = std::variant_size_v<Event>;
static_assert(kEventKinds == 41);

// The snake-case wire name of the event's kind ("member_joined" ...).
std::string_view event_name(const Event& event);

}  // namespace corvane::core
