/*
 * Declares the refusal values of the core model. CoreError pairs a Kind whose number is fixed with
 * a single 64-bit payload. Depending on the kind, that payload is an id, a permission bit set, an
 * epoch, or the number of a ModerationError or ProfileError. Values are made only through the
 * static factories, because the constructor that sets a kind is private; each factory picks the
 * kind and packs its argument into value_. Readers unpack that one field through value(),
 * missing(), moderation_error() or profile_error(), so the accessor used must match kind(). The
 * text, API code and HTTP status are worked out on demand from the kind, and the text from the
 * value as well.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/ids.hpp"
#include "core/src/permissions.hpp"

namespace corvane::core {

// Why a moderation request was refused; carried by CoreError::Kind::moderation.
enum class ModerationError : std::uint8_t {
    // These explicit numbers are what CoreError::moderation stores in value_ and what
    // moderation_error() casts back, so each name must keep its number; target_is_owner travels as
    // 2.
    no_action = 0,
    self_moderation = 1,
    target_is_owner = 2,
    not_permitted = 3,
    target_not_lower = 4,
};
std::string_view message(ModerationError error);

// Why a profile was refused; carried by CoreError::Kind::invalid_profile.
enum class ProfileError : std::uint8_t {
    // The same round trip through value_ applies here: invalid_profile stores about_too_long as 2,
    // and profile_error() turns 2 back into about_too_long.
    invalid_username = 0,
    invalid_display_name = 1,
    about_too_long = 2,
};
std::string message(ProfileError error);

// A refused request of the model's rules. The kind's number is fixed (the API
// layer indexes its code and status tables by it); the message is built on
// demand from the kind and the one value it carries.
class CoreError {
public:
    enum class Kind : std::uint8_t {
        not_member = 0,
        unknown_member = 1,
        unknown_channel = 2,
        unknown_category = 3,
        unknown_role = 4,
        unknown_invite = 5,
        missing_permission = 6,
        role_not_below_own = 7,
        permissions_not_held = 8,
        role_already_assigned = 9,
        role_not_assigned = 10,
        default_role_undeletable = 11,
        invalid_name = 12,
        invalid_message_length = 13,
        unknown_message = 14,
        invalid_emoji = 15,
        too_many_reactions = 16,
        unknown_emoji = 17,
        invalid_emoji_name = 18,
        emoji_name_taken = 19,
        too_many_emojis = 20,
        not_voice_channel = 21,
        not_in_voice = 22,
        already_in_channel = 23,
        unknown_file = 24,
        not_banned = 25,
        description_too_long = 26,
        reason_too_long = 27,
        invalid_upload_limits = 28,
        invalid_sound = 29,
        invalid_conversation_size = 30,
        bot_in_conversation = 31,
        encryption_required = 32,
        stale_epoch = 33,
        moderation = 34,
        invalid_profile = 35,
    };
    // One past the highest kind number: invalid_profile is 35, so there are 36 kinds, and adding a
    // kind means raising this count with it.
    static constexpr std::size_t kKinds = 36;

    static CoreError not_member() { return CoreError{Kind::not_member}; }
    // Factories that carry an id store the id itself in value_, so value() on this error returns
    // the unknown user's id.
    static CoreError unknown_member(UserId user) { return CoreError{Kind::unknown_member, user}; }
    static CoreError unknown_channel(ChannelId channel) { return CoreError{Kind::unknown_channel, channel}; }
    static CoreError unknown_category(CategoryId category) { return CoreError{Kind::unknown_category, category}; }
    static CoreError unknown_role(RoleId role) { return CoreError{Kind::unknown_role, role}; }
    static CoreError unknown_invite(InviteId invite) { return CoreError{Kind::unknown_invite, invite}; }
    // Only the raw bits are kept; missing() later rebuilds a Permissions value from them.
    static CoreError missing_permission(Permissions missing) {
        return CoreError{Kind::missing_permission, missing.bits()};
    }
    static CoreError role_not_below_own() { return CoreError{Kind::role_not_below_own}; }
    static CoreError permissions_not_held() { return CoreError{Kind::permissions_not_held}; }
    static CoreError role_already_assigned() { return CoreError{Kind::role_already_assigned}; }
    static CoreError role_not_assigned() { return CoreError{Kind::role_not_assigned}; }
    static CoreError default_role_undeletable() { return CoreError{Kind::default_role_undeletable}; }
    static CoreError invalid_name() { return CoreError{Kind::invalid_name}; }
    static CoreError invalid_message_length() { return CoreError{Kind::invalid_message_length}; }
    static CoreError unknown_message(MessageId message) { return CoreError{Kind::unknown_message, message}; }
    static CoreError invalid_emoji() { return CoreError{Kind::invalid_emoji}; }
    static CoreError too_many_reactions() { return CoreError{Kind::too_many_reactions}; }
    static CoreError unknown_emoji(EmojiId emoji) { return CoreError{Kind::unknown_emoji, emoji}; }
    static CoreError invalid_emoji_name() { return CoreError{Kind::invalid_emoji_name}; }
    static CoreError emoji_name_taken() { return CoreError{Kind::emoji_name_taken}; }
    static CoreError too_many_emojis() { return CoreError{Kind::too_many_emojis}; }
    static CoreError not_voice_channel(ChannelId channel) { return CoreError{Kind::not_voice_channel, channel}; }
    static CoreError not_in_voice(UserId user) { return CoreError{Kind::not_in_voice, user}; }
    static CoreError already_in_channel(UserId user) { return CoreError{Kind::already_in_channel, user}; }
    static CoreError unknown_file(FileId file) { return CoreError{Kind::unknown_file, file}; }
    static CoreError not_banned(UserId user) { return CoreError{Kind::not_banned, user}; }
    static CoreError description_too_long() { return CoreError{Kind::description_too_long}; }
    static CoreError reason_too_long() { return CoreError{Kind::reason_too_long}; }
    static CoreError invalid_upload_limits() { return CoreError{Kind::invalid_upload_limits}; }
    static CoreError invalid_sound() { return CoreError{Kind::invalid_sound}; }
    static CoreError invalid_conversation_size() { return CoreError{Kind::invalid_conversation_size}; }
    // Carries the bot's id for the caller; the message does not show it.
    static CoreError bot_in_conversation(UserId bot) { return CoreError{Kind::bot_in_conversation, bot}; }
    static CoreError encryption_required() { return CoreError{Kind::encryption_required}; }
    static CoreError stale_epoch(std::uint64_t current_epoch) { return CoreError{Kind::stale_epoch, current_epoch}; }
    static CoreError moderation(ModerationError error) {
        return CoreError{Kind::moderation, static_cast<std::uint64_t>(error)};
    }
    static CoreError invalid_profile(ProfileError error) {
        return CoreError{Kind::invalid_profile, static_cast<std::uint64_t>(error)};
    }

    // Default-constructed: not_member, so a Result<void, CoreError> can hold one.
    CoreError() = default;

    Kind kind() const { return kind_; }
    // The carried id or number (0 when the kind carries none).
    std::uint64_t value() const { return value_; }
    // Meaningful for missing_permission only.
    Permissions missing() const { return Permissions{value_}; }
    // Meaningful for moderation / invalid_profile only.
    ModerationError moderation_error() const { return static_cast<ModerationError>(value_); }
    ProfileError profile_error() const { return static_cast<ProfileError>(value_); }

    // The German display text that clients see.
    std::string message() const;
    // The API error code ("forbidden", "not_found", ...) and HTTP status,
    // chosen by the kind alone.
    std::string_view code() const { return code_of(kind_); }
    // Code and status depend on the kind alone, so two errors of one kind can differ only in value
    // and message().
    std::uint16_t status() const { return status_of(kind_); }
    static std::string_view code_of(Kind kind);
    static std::uint16_t status_of(Kind kind);

    // The defaulted comparison checks kind_ and value_, so unknown_member errors for two different
    // users are unequal, while two payload-free errors of the same kind are equal.
    bool operator==(const CoreError&) const = default;

private:
    // The value defaults to 0, which is what value() reports for every factory that passes no
    // argument.
    explicit CoreError(Kind kind, std::uint64_t value = 0) : kind_(kind), value_(value) {}

    // These initializers make CoreError{} equal to CoreError::not_member(): kind not_member with
    // value 0.
    Kind kind_ = Kind::not_member;
    std::uint64_t value_ = 0;
};

}  // namespace corvane::core
