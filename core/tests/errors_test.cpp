/*
 * Pins each CoreError kind to its German message, machine code and HTTP status, and each FileError
 * kind to its message. kErrorCases holds one row per kind in kind order. The static_assert against
 * CoreError::kKinds stops the build when a kind has no row. Comparing each kind's numeric value
 * with its row index catches a reordered table. Moderation and profile sub-errors are checked
 * separately, as is the way a CoreError wraps into a FileError.
 */
#include "core/src/errors.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/src/file_error.hpp"

namespace corvane::core {
namespace {

// One expected outcome: the error plus the message, code and status it must produce.
struct ErrorCase {
    CoreError error;
    std::string message;
    std::string code;
    int status;
};

// Every kind in its fixed order, so a shifted table or text shows up by name.
const ErrorCase kErrorCases[] = {
    {CoreError::not_member(), "kein Mitglied dieser Community", "forbidden", 403},
    {CoreError::unknown_member(12), "Benutzer 12 ist kein Mitglied", "not_found", 404},
    {CoreError::unknown_channel(18446744073709551615u), "Kanal 18446744073709551615 existiert nicht", "not_found",
     404},
    {CoreError::unknown_category(3), "Kategorie 3 existiert nicht", "not_found", 404},
    {CoreError::unknown_role(4), "Rolle 4 existiert nicht", "not_found", 404},
    {CoreError::unknown_invite(5), "Einladung 5 existiert nicht", "not_found", 404},
    {CoreError::missing_permission(Permissions::MANAGE_EMOJIS), "fehlendes Recht Permissions(MANAGE_EMOJIS)",
     "forbidden", 403},
    {CoreError::role_not_below_own(), "die Rolle steht nicht unter der eigenen höchsten Rolle", "forbidden", 403},
    {CoreError::permissions_not_held(), "Rechte, die man selbst nicht hat, können nicht vergeben werden",
     "forbidden", 403},
    {CoreError::role_already_assigned(), "die Rolle ist bereits zugewiesen", "conflict", 409},
    {CoreError::role_not_assigned(), "die Rolle ist nicht zugewiesen", "conflict", 409},
    {CoreError::default_role_undeletable(), "die Standardrolle kann nicht gelöscht werden", "forbidden", 403},
    {CoreError::invalid_name(), "Name muss 1 bis 64 Zeichen ohne Steuerzeichen haben", "invalid_input", 400},
    {CoreError::invalid_message_length(), "Nachricht muss 1 bis 4000 Zeichen haben", "invalid_input", 400},
    {CoreError::unknown_message(14), "Nachricht 14 existiert nicht", "not_found", 404},
    {CoreError::invalid_emoji(), "kein gültiges Emoji", "invalid_input", 400},
    {CoreError::too_many_reactions(), "höchstens 20 verschiedene Reaktionen je Nachricht", "conflict", 409},
    {CoreError::unknown_emoji(17), "Emoji 17 existiert nicht", "not_found", 404},
    {CoreError::invalid_emoji_name(), "Emoji-Name muss 2\u201332 Zeichen aus a\u2013z, 0\u20139 und _ haben",
     "invalid_input", 400},
    {CoreError::emoji_name_taken(), "ein Emoji mit diesem Namen gibt es schon", "conflict", 409},
    {CoreError::too_many_emojis(), "Höchstzahl eigener Emojis erreicht", "emoji_limit_reached", 409},
    {CoreError::not_voice_channel(21), "Kanal 21 ist kein Voice-Kanal", "invalid_input", 400},
    {CoreError::not_in_voice(22), "Benutzer 22 ist in keinem Voice-Kanal", "conflict", 409},
    {CoreError::already_in_channel(23), "Benutzer 23 ist schon in diesem Voice-Kanal", "conflict", 409},
    {CoreError::unknown_file(24), "Datei 24 existiert nicht", "not_found", 404},
    {CoreError::not_banned(25), "Benutzer 25 ist nicht gebannt", "not_found", 404},
    {CoreError::description_too_long(), "Beschreibung darf höchstens 500 Zeichen haben", "invalid_input", 400},
    {CoreError::reason_too_long(), "Grund darf höchstens 512 Zeichen haben", "invalid_input", 400},
    {CoreError::invalid_upload_limits(), "ungültige Upload-Grenzen", "invalid_input", 400},
    {CoreError::invalid_sound(),
     "Töne müssen MP3, Ogg, WAV, FLAC oder AAC bis 1024 KB sein und dürfen kein Anhang sein", "invalid_input",
     400},
    {CoreError::invalid_conversation_size(), "Unterhaltungen haben 2 bis 10 Teilnehmer", "invalid_input", 400},
    {CoreError::bot_in_conversation(31), "Bots können nicht an Unterhaltungen teilnehmen", "forbidden", 403},
    {CoreError::encryption_required(), "in Unterhaltungen nur Ende-zu-Ende-verschlüsselt", "invalid_input", 400},
    {CoreError::stale_epoch(33), "veraltete Epoche, aktuell ist 33", "conflict", 409},
    {CoreError::moderation(ModerationError::target_not_lower),
     "die höchste Rolle des Ziels ist nicht niedriger als die eigene", "forbidden", 403},
    {CoreError::invalid_profile(ProfileError::invalid_username),
     "Benutzername muss 2 bis 32 Zeichen aus a-z, 0-9, _ . - haben", "invalid_input", 400},
};

// The unknown_channel row uses 18446744073709551615, the largest 64-bit unsigned value, so ids
// must print in full as unsigned numbers. Codes mostly follow the status: 403 forbidden, 404
// not_found, 409 conflict, 400 invalid_input. too_many_emojis is the exception, a 409 with its own
// code emoji_limit_reached.
TEST(CoreErrors, EveryKindHasItsTextCodeAndStatus) {
    // This is checked at compile time, so adding a kind without a row fails the build rather than
    // leaving the kind unchecked.
    static_assert(std::size(kErrorCases) == CoreError::kKinds);
    for (std::size_t i = 0; i < std::size(kErrorCases); ++i) {
        const ErrorCase& c = kErrorCases[i];
        SCOPED_TRACE(c.message);
        // Each kind's enum value must equal its row index, so the table's order mirrors the
        // enum's.
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.status(), c.status);
    }
}

// Every listed moderation sub-error maps to forbidden and 403, and every listed profile sub-error
// maps to invalid_input. The message is the sub-error's own text with nothing wrapped around it,
// and the sub-error can be read back from the CoreError.
TEST(CoreErrors, SubErrorsShowTheirOwnTextOnly) {
    const std::pair<ModerationError, std::string> moderation[] = {
        {ModerationError::no_action, "keine Moderationsaktion angegeben"},
        {ModerationError::self_moderation, "Mitglieder können sich nicht selbst moderieren"},
        {ModerationError::target_is_owner, "der Owner kann nicht moderiert werden"},
        {ModerationError::not_permitted, "fehlendes Recht"},
        {ModerationError::target_not_lower, "die höchste Rolle des Ziels ist nicht niedriger als die eigene"},
    };
    for (const auto& [sub, text] : moderation) {
        const CoreError e = CoreError::moderation(sub);
        EXPECT_EQ(e.message(), text);
        EXPECT_EQ(e.moderation_error(), sub);
        EXPECT_EQ(e.code(), "forbidden");
        EXPECT_EQ(e.status(), 403);
    }
    const std::pair<ProfileError, std::string> profile[] = {
        {ProfileError::invalid_username, "Benutzername muss 2 bis 32 Zeichen aus a-z, 0-9, _ . - haben"},
        {ProfileError::invalid_display_name, "Anzeigename darf nicht leer und höchstens 32 Zeichen lang sein"},
        {ProfileError::about_too_long, "Über-mich-Text ist zu lang (höchstens 190 Zeichen)"},
    };
    for (const auto& [sub, text] : profile) {
        const CoreError e = CoreError::invalid_profile(sub);
        EXPECT_EQ(e.message(), text);
        EXPECT_EQ(e.profile_error(), sub);
        EXPECT_EQ(e.code(), "invalid_input");
    }
    // Carried values stay readable for callers even where the text hides them.
    EXPECT_EQ(CoreError::bot_in_conversation(31).value(), 31u);
    // missing() hands back the flag set exactly as it was given, raw bits included.
    EXPECT_EQ(CoreError::missing_permission(Permissions{0xc00}).missing(), Permissions{0xc00});
    // Equality takes the carried id into account, not only the kind.
    EXPECT_NE(CoreError::unknown_role(1), CoreError::unknown_role(2));
}

// FileError kinds are listed in enum order, and the index is checked the same way as for
// CoreError. The core row shows that a wrapped CoreError reports its own message.
TEST(FileErrors, TextsOfEveryKind) {
    const std::pair<FileError, std::string> cases[] = {
        {FileError::not_found(7), "Datei 7 existiert nicht"},
        {FileError::too_large(26214400), "Datei ist größer als 26214400 Bytes"},
        {FileError::storage_full(), "Speicher der Instanz ist voll"},
        {FileError::user_storage_full(), "Eigener Speicherplatz ist aufgebraucht"},
        {FileError::type_not_allowed("application/zip"), "Dateityp application/zip ist nicht erlaubt"},
        {FileError::not_an_image(), "Datei ist kein Bild"},
        {FileError::in_use(9), "Datei 9 wird schon verwendet"},
        {FileError::too_many_attachments(10), "höchstens 10 Anhänge je Nachricht"},
        {FileError::core(CoreError::not_member()), "kein Mitglied dieser Community"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [error, text] = cases[i];
        SCOPED_TRACE(text);
        EXPECT_EQ(static_cast<std::size_t>(error.kind()), i);
        EXPECT_EQ(error.message(), text);
    }
    // A CoreError converts directly into a FileError of kind core, and core_error() returns it
    // with its 403 status intact.
    const FileError wrapped = CoreError::missing_permission(Permissions::MANAGE_FILES);
    EXPECT_EQ(wrapped.kind(), FileError::Kind::core);
    EXPECT_EQ(wrapped.core_error().status(), 403);
    // type_not_allowed keeps the rejected content type readable apart from the message.
    EXPECT_EQ(FileError::type_not_allowed("a/b").content_type(), "a/b");
}

}  // namespace
}  // namespace corvane::core
