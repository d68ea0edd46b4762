#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/color.hpp"
#include "core/src/ids.hpp"
#include "core/src/permissions.hpp"

namespace corvane::core {

// The records of the one community. Plain values: equality, ordering where a
// map needs it, copying; all behaviour lives in Community and the rules.

struct Role {
    RoleId id = 0;
    std::string name;
    std::optional<Color> color;
    Position position = 0;  // higher is a higher rank
    Permissions permissions;
    // Carried through unchanged; no rule reads it and roles made through the
    // API have none.
    std::optional<std::uint64_t> group;

    bool operator==(const Role&) const = default;
};

struct Category {
    CategoryId id = 0;
    std::string name;
    Position position = 0;

    bool operator==(const Category&) const = default;
};

enum class ChannelKind : std::uint8_t { text = 0, voice = 1 };

// Whom an override speaks of. `id` is the role or user id, and 0 for everyone,
// so that two equal targets compare equal field by field.
struct OverrideTarget {
    enum class Kind : std::uint8_t { everyone = 0, role = 1, member = 2 };
    Kind kind = Kind::everyone;
    Id id = 0;

    static constexpr OverrideTarget everyone() { return {Kind::everyone, 0}; }
    static constexpr OverrideTarget role(RoleId role) { return {Kind::role, role}; }
    static constexpr OverrideTarget member(UserId user) { return {Kind::member, user}; }

    bool operator==(const OverrideTarget&) const = default;
};

struct Override {
    OverrideTarget target;
    Permissions allow;
    Permissions deny;

    bool operator==(const Override&) const = default;
};

// Where a held role applies. `id` is the channel or category id, 0 for server.
struct Scope {
    enum class Kind : std::uint8_t { server = 0, channel = 1, category = 2 };
    Kind kind = Kind::server;
    Id id = 0;

    static constexpr Scope server() { return {Kind::server, 0}; }
    static constexpr Scope channel(ChannelId channel) { return {Kind::channel, channel}; }
    static constexpr Scope category(CategoryId category) { return {Kind::category, category}; }

    bool operator==(const Scope&) const = default;
};

struct RoleAssignment {
    RoleId role = 0;
    Scope scope;

    bool operator==(const RoleAssignment&) const = default;
};

// The part of a channel the permission engine reads. A substitute that exists
// in no map can be built from it to test a whole category.
struct Channel {
    ChannelId id = 0;
    std::optional<CategoryId> category;  // none: top level
    std::vector<Override> overrides;     // in the order they were set

    bool operator==(const Channel&) const = default;
};

struct ChannelInfo : Channel {
    std::string name;
    ChannelKind kind = ChannelKind::text;
    Position position = 0;  // among the channels of the same parent

    bool operator==(const ChannelInfo&) const = default;
};

// The part of a member the permission engine reads.
struct Member {
    UserId user = 0;
    std::vector<RoleAssignment> assignments;  // assignment order, no duplicates

    bool operator==(const Member&) const = default;
};

struct Profile {
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::string> about;
    bool bot = false;
    std::optional<FileId> avatar;

    bool operator==(const Profile&) const = default;
};

struct MemberInfo : Member {
    Profile profile;
    bool server_muted = false;
    bool server_deafened = false;

    bool operator==(const MemberInfo&) const = default;
};

// Kept by user id; a member outside voice has none.
struct VoiceState {
    ChannelId channel = 0;
    bool self_muted = false;
    bool self_deafened = false;
    bool self_stream = false;
    bool self_video = false;

    bool operator==(const VoiceState&) const = default;
};

enum class JoinPolicy : std::uint8_t { invite = 0, password = 1, open = 2 };

// Declared order is the order of the `sounds` map and of every listing.
enum class SoundEvent : std::uint8_t {
    voice_join = 0,
    voice_leave = 1,
    connected = 2,
    disconnected = 3,
    mute = 4,
    unmute = 5,
    deafen = 6,
    undeafen = 7,
    member_join = 8,
    kick = 9,
    ban = 10,
    mention = 11,
};
inline constexpr const char* kSoundEventNames[12] = {
    "voice_join", "voice_leave", "connected", "disconnected", "mute",  "unmute",
    "deafen",     "undeafen",    "member_join", "kick",       "ban",   "mention",
};

struct UploadLimits {
    std::uint64_t max_file_size = 26214400;  // 25 MiB
    std::optional<std::uint64_t> max_storage;
    std::optional<std::uint64_t> max_user_storage;
    // "type/subtype" or "type/*"; empty allows every type.
    std::vector<std::string> allowed_types;

    bool operator==(const UploadLimits&) const = default;
};

struct ServerSettings {
    std::optional<std::string> description;
    std::optional<FileId> icon;
    JoinPolicy join_policy = JoinPolicy::invite;
    bool has_password = false;  // the password itself lives outside the community
    std::optional<ChannelId> default_channel;
    UploadLimits upload;
    std::uint32_t max_emojis = 200;
    std::map<SoundEvent, FileId> sounds;

    bool operator==(const ServerSettings&) const = default;
};

struct Invite {
    InviteId id = 0;
    std::string prefix;  // first 4 characters of the code; the code itself is never kept
    UserId creator = 0;
    TimeMs created_ms = 0;
    std::optional<TimeMs> expires_ms;         // none: never expires
    std::optional<std::uint32_t> max_uses;    // none: unlimited
    std::uint32_t uses = 0;
    std::optional<RoleId> role;               // granted on joining through it

    bool operator==(const Invite&) const = default;
};

struct Ban {
    UserId user = 0;
    std::string username;  // registration refuses this name while the ban stands
    UserId actor = 0;
    std::optional<std::string> reason;
    TimeMs created_ms = 0;

    bool operator==(const Ban&) const = default;
};

struct FileMeta {
    FileId id = 0;
    UserId uploader = 0;
    std::string name;
    std::string content_type;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits; several files may share content
    TimeMs created_ms = 0;

    bool operator==(const FileMeta&) const = default;
};

struct Emoji {
    EmojiId id = 0;
    std::string name;  // unique among the community's emojis
    FileId file = 0;
    bool animated = false;
    UserId creator = 0;

    bool operator==(const Emoji&) const = default;
};

enum class ModerationAction : std::uint8_t { kick = 0, disconnect = 1, ban = 2, unban = 3 };

struct ModerationEntry {
    ModerationAction action = ModerationAction::kick;
    UserId user = 0;
    std::string username;  // as it was when the action was logged
    UserId actor = 0;
    std::optional<std::string> reason;
    TimeMs created_ms = 0;

    bool operator==(const ModerationEntry&) const = default;
};

struct Conversation {
    ConversationId id = 0;
    std::vector<UserId> members;
    std::optional<std::string> title;
    std::uint64_t epoch = 0;  // of the conversation's encrypted group

    bool operator==(const Conversation&) const = default;
};

// Where an attached file is carried: one entry per file, the latest message wins.
struct AttachmentRef {
    ChannelId channel = 0;
    MessageId message = 0;

    bool operator==(const AttachmentRef&) const = default;
};

// The permission-relevant core of the community.
struct Server {
    UserId owner = 0;  // 0 until the first account is made owner
    std::map<RoleId, Role> roles;
    // A category without entry has no overrides; an entry may be an empty list.
    std::map<CategoryId, std::vector<Override>> category_overrides;

    // The layered computation for one member in one channel record; the
    // channel need not exist in any map.
    Permissions channel_permissions(const Member& member, const Channel& channel) const;
    // Server-scoped roles only; the owner and administrators hold everything.
    Permissions base_permissions(const Member& member) const;
    // The rights in a category itself, as in a channel of it that exists nowhere: only the base,
    // the category's overrides, category-scoped roles and the short-cuts decide.
    Permissions category_permissions(const Member& member, CategoryId category) const;
    // `channels` maps ids to Channel records (or records built on one): a category is visible
    // through its own overrides and roles, or through any channel in it the member may view.
    template <class Channels>
    bool can_view_category(const Member& member, CategoryId category, const Channels& channels) const;

    bool operator==(const Server&) const = default;
};

template <class Channels>
bool Server::can_view_category(const Member& member, CategoryId category, const Channels& channels) const {
    if (category_permissions(member, category).contains(Permissions::VIEW_CHANNEL)) return true;
    for (const auto& [id, channel] : channels) {
        if (channel.category == category && channel_permissions(member, channel).contains(Permissions::VIEW_CHANNEL)) {
            return true;
        }
    }
    return false;
}

}  // namespace corvane::core
