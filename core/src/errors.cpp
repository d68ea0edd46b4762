/*
 * Turns core errors into what the API answers with. A machine-readable code and an HTTP status
 * come from a table indexed by the error kind's number, and a German message serves users. Kinds
 * that carry a value put it into their text through fmt. Moderation and profile errors keep their
 * own enums, and CoreError::message hands them to the free message overloads. The limits named in
 * the texts are local constants, separate from those the rules check.
 */
#include "core/src/errors.hpp"

#include <array>

#include <fmt/format.h>

namespace corvane::core {
namespace {

// One row of the answer table: the error code string and the HTTP status sent with it.
struct Answer {
    std::string_view code;
    std::uint16_t status;
};

// Indexed by the kind's number; the API layer answers with these.
constexpr std::array<Answer, CoreError::kKinds> kAnswers = {{
    {"forbidden", 403},            // not_member
    {"not_found", 404},            // unknown_member
    {"not_found", 404},            // unknown_channel
    {"not_found", 404},            // unknown_category
    {"not_found", 404},            // unknown_role
    {"not_found", 404},            // unknown_invite
    {"forbidden", 403},            // missing_permission
    {"forbidden", 403},            // role_not_below_own
    {"forbidden", 403},            // permissions_not_held
    {"conflict", 409},             // role_already_assigned
    {"conflict", 409},             // role_not_assigned
    {"forbidden", 403},            // default_role_undeletable
    {"invalid_input", 400},        // invalid_name
    {"invalid_input", 400},        // invalid_message_length
    {"not_found", 404},            // unknown_message
    {"invalid_input", 400},        // invalid_emoji
    {"conflict", 409},             // too_many_reactions
    {"not_found", 404},            // unknown_emoji
    {"invalid_input", 400},        // invalid_emoji_name
    {"conflict", 409},             // emoji_name_taken
    {"emoji_limit_reached", 409},  // too_many_emojis
    {"invalid_input", 400},        // not_voice_channel
    {"conflict", 409},             // not_in_voice
    {"conflict", 409},             // already_in_channel
    {"not_found", 404},            // unknown_file
    {"not_found", 404},            // not_banned
    {"invalid_input", 400},        // description_too_long
    {"invalid_input", 400},        // reason_too_long
    {"invalid_input", 400},        // invalid_upload_limits
    {"invalid_input", 400},        // invalid_sound
    {"invalid_input", 400},        // invalid_conversation_size
    {"forbidden", 403},            // bot_in_conversation
    {"invalid_input", 400},        // encryption_required
    {"conflict", 409},             // stale_epoch
    {"forbidden", 403},            // moderation
    {"invalid_input", 400},        // invalid_profile
}};

// Limits the messages name. The rules that enforce them keep their own
// constants; these only fill the texts.
constexpr int kNameLimit = 64;
constexpr int kMessageLimit = 4000;
constexpr int kReactionLimit = 20;
constexpr int kEmojiNameMin = 2;
constexpr int kEmojiNameMax = 32;
constexpr int kDescriptionLimit = 500;
constexpr int kReasonLimit = 512;
constexpr int kSoundKilobytes = 1024;
// Equal to kMaxConversationMembers in conversations.hpp; the minimum of 2 is written into the text
// itself.
constexpr int kConversationMembers = 10;
// The username, display name and about limits fill only the ProfileError texts below.
constexpr int kUsernameLimit = 32;
constexpr int kDisplayNameLimit = 32;
constexpr int kAboutLimit = 190;

}  // namespace

// Returns views of string literals, which stay valid for the whole program, so callers may keep
// them.
std::string_view message(ModerationError error) {
    switch (error) {
        case ModerationError::no_action: return "keine Moderationsaktion angegeben";
        case ModerationError::self_moderation: return "Mitglieder können sich nicht selbst moderieren";
        case ModerationError::target_is_owner: return "der Owner kann nicht moderiert werden";
        case ModerationError::not_permitted: return "fehlendes Recht";
        case ModerationError::target_not_lower:
            return "die höchste Rolle des Ziels ist nicht niedriger als die eigene";
    }
    // Reached only for a value outside the listed enumerators; the text is then empty.
    return "";
}

// Returns an owning string rather than a view because each text is formatted at call time.
std::string message(ProfileError error) {
    switch (error) {
        case ProfileError::invalid_username:
            // Only the upper bound comes from a constant; the lower bound 2 is part of the
            // literal.
            return fmt::format("Benutzername muss 2 bis {} Zeichen aus a-z, 0-9, _ . - haben", kUsernameLimit);
        case ProfileError::invalid_display_name:
            return fmt::format("Anzeigename darf nicht leer und höchstens {} Zeichen lang sein",
                               kDisplayNameLimit);
        case ProfileError::about_too_long:
            return fmt::format("Über-mich-Text ist zu lang (höchstens {} Zeichen)", kAboutLimit);
    }
    return "";
}

// Indexes kAnswers directly by the kind's underlying number, so the rows must keep the order of
// the Kind enumerators, and a new kind needs a row at the matching place. For example,
// too_many_emojis maps to emoji_limit_reached with 409.
std::string_view CoreError::code_of(Kind kind) { return kAnswers[static_cast<std::size_t>(kind)].code; }

// Same lookup as code_of: unknown_role gives 404, invalid_name gives 400.
std::uint16_t CoreError::status_of(Kind kind) { return kAnswers[static_cast<std::size_t>(kind)].status; }

std::string CoreError::message() const {
    switch (kind_) {
        case Kind::not_member: return "kein Mitglied dieser Community";
        // value_ carries the number the error is about, usually an id; for stale_epoch it is the
        // conversation's current epoch, which post_commit passes in.
        case Kind::unknown_member: return fmt::format("Benutzer {} ist kein Mitglied", value_);
        case Kind::unknown_channel: return fmt::format("Kanal {} existiert nicht", value_);
        case Kind::unknown_category: return fmt::format("Kategorie {} existiert nicht", value_);
        case Kind::unknown_role: return fmt::format("Rolle {} existiert nicht", value_);
        case Kind::unknown_invite: return fmt::format("Einladung {} existiert nicht", value_);
        // Names the permission bits stored in the error, such as MANAGE_EMOJIS from the emoji
        // rules.
        case Kind::missing_permission: return "fehlendes Recht " + missing().to_string();
        case Kind::role_not_below_own: return "die Rolle steht nicht unter der eigenen höchsten Rolle";
        case Kind::permissions_not_held:
            return "Rechte, die man selbst nicht hat, können nicht vergeben werden";
        case Kind::role_already_assigned: return "die Rolle ist bereits zugewiesen";
        case Kind::role_not_assigned: return "die Rolle ist nicht zugewiesen";
        case Kind::default_role_undeletable: return "die Standardrolle kann nicht gelöscht werden";
        case Kind::invalid_name:
            return fmt::format("Name muss 1 bis {} Zeichen ohne Steuerzeichen haben", kNameLimit);
        case Kind::invalid_message_length:
            return fmt::format("Nachricht muss 1 bis {} Zeichen haben", kMessageLimit);
        case Kind::unknown_message: return fmt::format("Nachricht {} existiert nicht", value_);
        case Kind::invalid_emoji: return "kein gültiges Emoji";
        case Kind::too_many_reactions:
            return fmt::format("höchstens {} verschiedene Reaktionen je Nachricht", kReactionLimit);
        case Kind::unknown_emoji: return fmt::format("Emoji {} existiert nicht", value_);
        case Kind::invalid_emoji_name:
            // The ranges use an en dash (U+2013) between the bounds.
            return fmt::format("Emoji-Name muss {}\u2013{} Zeichen aus a\u2013z, 0\u20139 und _ haben",
                               kEmojiNameMin, kEmojiNameMax);
        case Kind::emoji_name_taken: return "ein Emoji mit diesem Namen gibt es schon";
        case Kind::too_many_emojis: return "Höchstzahl eigener Emojis erreicht";
        case Kind::not_voice_channel: return fmt::format("Kanal {} ist kein Voice-Kanal", value_);
        case Kind::not_in_voice: return fmt::format("Benutzer {} ist in keinem Voice-Kanal", value_);
        case Kind::already_in_channel:
            return fmt::format("Benutzer {} ist schon in diesem Voice-Kanal", value_);
        case Kind::unknown_file: return fmt::format("Datei {} existiert nicht", value_);
        case Kind::not_banned: return fmt::format("Benutzer {} ist nicht gebannt", value_);
        case Kind::description_too_long:
            return fmt::format("Beschreibung darf höchstens {} Zeichen haben", kDescriptionLimit);
        case Kind::reason_too_long:
            return fmt::format("Grund darf höchstens {} Zeichen haben", kReasonLimit);
        case Kind::invalid_upload_limits: return "ungültige Upload-Grenzen";
        case Kind::invalid_sound:
            return fmt::format(
                "Töne müssen MP3, Ogg, WAV, FLAC oder AAC bis {} KB sein und dürfen kein Anhang sein",
                kSoundKilobytes);
        case Kind::invalid_conversation_size:
            return fmt::format("Unterhaltungen haben 2 bis {} Teilnehmer", kConversationMembers);
        case Kind::bot_in_conversation: return "Bots können nicht an Unterhaltungen teilnehmen";
        case Kind::encryption_required: return "in Unterhaltungen nur Ende-zu-Ende-verschlüsselt";
        case Kind::stale_epoch: return fmt::format("veraltete Epoche, aktuell ist {}", value_);
        // The core:: qualification is needed because, inside this member function, the unqualified
        // name message finds the member itself and hides the free overloads.
        case Kind::moderation: return std::string{core::message(moderation_error())};
        // ProfileError texts are already built as strings with fmt, so the result is returned
        // directly.
        case Kind::invalid_profile: return core::message(profile_error());
    }
    // Reached only for a kind outside the switch; the caller then gets an empty message.
    return {};
}

}  // namespace corvane::core
