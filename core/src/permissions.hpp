#pragma once

#include <cstdint>
#include <string>

namespace corvane::core {

// A set of permission flags. Sets read from storage or requests keep only the
// 22 defined bits (from_bits_truncate); arithmetic here passes any other bit
// through unchanged so that nothing is lost silently in between.
class Permissions {
public:
    constexpr Permissions() = default;
    constexpr explicit Permissions(std::uint64_t bits) : bits_(bits) {}

    static const Permissions VIEW_CHANNEL;
    static const Permissions READ_HISTORY;
    static const Permissions SEND_MESSAGES;
    static const Permissions ADD_REACTIONS;
    static const Permissions JOIN_VOICE;
    static const Permissions SPEAK;
    static const Permissions MUTE_MEMBERS;
    static const Permissions MOVE_MEMBERS;
    static const Permissions KICK_MEMBERS;
    static const Permissions BAN_MEMBERS;
    static const Permissions MANAGE_CHANNEL;
    static const Permissions MANAGE_ROLES;
    static const Permissions ADMINISTRATOR;
    static const Permissions MANAGE_SERVER;
    static const Permissions CREATE_INVITES;
    static const Permissions MANAGE_INVITES;
    static const Permissions MANAGE_FILES;
    static const Permissions MANAGE_EMOJIS;
    static const Permissions MENTION_EVERYONE;
    static const Permissions MANAGE_BOTS;
    static const Permissions STREAM;
    static const Permissions VIDEO;

    static constexpr std::uint64_t kAllBits = 0x3fffff;
    static constexpr Permissions all() { return Permissions{kAllBits}; }
    static constexpr Permissions none() { return Permissions{}; }
    // Drops every bit above the defined flags; what readers of stored or
    // requested sets use.
    static constexpr Permissions from_bits_truncate(std::uint64_t bits) {
        return Permissions{bits & kAllBits};
    }

    constexpr std::uint64_t bits() const { return bits_; }
    constexpr bool empty() const { return bits_ == 0; }
    // True when every flag of `other` is set here.
    constexpr bool contains(Permissions other) const { return (bits_ & other.bits_) == other.bits_; }
    constexpr bool intersects(Permissions other) const { return (bits_ & other.bits_) != 0; }

    constexpr Permissions operator|(Permissions o) const { return Permissions{bits_ | o.bits_}; }
    constexpr Permissions operator&(Permissions o) const { return Permissions{bits_ & o.bits_}; }
    // Set difference: the flags of this set that `o` does not hold.
    constexpr Permissions operator-(Permissions o) const { return Permissions{bits_ & ~o.bits_}; }
    constexpr Permissions& operator|=(Permissions o) { bits_ |= o.bits_; return *this; }
    constexpr Permissions& operator&=(Permissions o) { bits_ &= o.bits_; return *this; }
    constexpr Permissions& operator-=(Permissions o) { bits_ &= ~o.bits_; return *this; }

    constexpr bool operator==(const Permissions&) const = default;

    // "Permissions(MANAGE_CHANNEL | MANAGE_ROLES)", flags in bit order, unknown
    // bits as one trailing hex item, "Permissions(0x0)" for the empty set. The
    // missing-permission error shows exactly this text to users.
    std::string to_string() const;

private:
    std::uint64_t bits_ = 0;
};

inline constexpr Permissions Permissions::VIEW_CHANNEL{1ull << 0};
inline constexpr Permissions Permissions::READ_HISTORY{1ull << 1};
inline constexpr Permissions Permissions::SEND_MESSAGES{1ull << 2};
inline constexpr Permissions Permissions::ADD_REACTIONS{1ull << 3};
inline constexpr Permissions Permissions::JOIN_VOICE{1ull << 4};
inline constexpr Permissions Permissions::SPEAK{1ull << 5};
inline constexpr Permissions Permissions::MUTE_MEMBERS{1ull << 6};
inline constexpr Permissions Permissions::MOVE_MEMBERS{1ull << 7};
inline constexpr Permissions Permissions::KICK_MEMBERS{1ull << 8};
inline constexpr Permissions Permissions::BAN_MEMBERS{1ull << 9};
inline constexpr Permissions Permissions::MANAGE_CHANNEL{1ull << 10};
inline constexpr Permissions Permissions::MANAGE_ROLES{1ull << 11};
inline constexpr Permissions Permissions::ADMINISTRATOR{1ull << 12};
inline constexpr Permissions Permissions::MANAGE_SERVER{1ull << 13};
inline constexpr Permissions Permissions::CREATE_INVITES{1ull << 14};
inline constexpr Permissions Permissions::MANAGE_INVITES{1ull << 15};
inline constexpr Permissions Permissions::MANAGE_FILES{1ull << 16};
inline constexpr Permissions Permissions::MANAGE_EMOJIS{1ull << 17};
inline constexpr Permissions Permissions::MENTION_EVERYONE{1ull << 18};
inline constexpr Permissions Permissions::MANAGE_BOTS{1ull << 19};
inline constexpr Permissions Permissions::STREAM{1ull << 20};
inline constexpr Permissions Permissions::VIDEO{1ull << 21};

// Flag names in bit order (index = bit number).
inline constexpr const char* kPermissionNames[22] = {
    "VIEW_CHANNEL",   "READ_HISTORY",   "SEND_MESSAGES", "ADD_REACTIONS",    "JOIN_VOICE",
    "SPEAK",          "MUTE_MEMBERS",   "MOVE_MEMBERS",  "KICK_MEMBERS",     "BAN_MEMBERS",
    "MANAGE_CHANNEL", "MANAGE_ROLES",   "ADMINISTRATOR", "MANAGE_SERVER",    "CREATE_INVITES",
    "MANAGE_INVITES", "MANAGE_FILES",   "MANAGE_EMOJIS", "MENTION_EVERYONE", "MANAGE_BOTS",
    "STREAM",         "VIDEO",
};

}  // namespace corvane::core
