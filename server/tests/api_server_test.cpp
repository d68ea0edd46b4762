/*
 * Tests the HTTP routes that edit community settings, set the server password, and rename or
 * delete emojis, all driven through a StructureWorld. Each test commits setup events and drains
 * them with world.events(). It then issues a request and compares the status, the JSON body and
 * the exact list of events that the request committed. expect_refusals runs a table of requests
 * and checks that each refused one commits no event. Some checks also read the stored state
 * directly under community_mutex or data_mutex.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/events.hpp"
#include "core/src/permissions.hpp"
#include "server/src/api/auth.hpp"
#include "server/tests/structure_world.hpp"

namespace corvane::server {
namespace {

using core::Permissions;
using testing::error_json;
using testing::events_of;
using testing::kLobby;
using testing::SignedIn;
using testing::StructureWorld;

// The expected error bodies shared by several tests are compared byte for byte with the reply, so
// the German texts must match exactly.
const std::string kNoManageServer = error_json("forbidden", "fehlendes Recht Permissions(MANAGE_SERVER)");
const std::string kNoManageEmojis = error_json("forbidden", "fehlendes Recht Permissions(MANAGE_EMOJIS)");
const std::string kPasswordRule = error_json("invalid_input", "Passwort muss 8 bis 1024 Zeichen haben");

// Only id, uploader, type and size vary; the name is always "ton", the fixed string is 64 'a'
// characters and the last field is 0.
core::FileMeta file(core::FileId id, core::UserId uploader, std::string type, std::uint64_t size) {
    return core::FileMeta{id, uploader, "ton", std::move(type), size, std::string(64, 'a'), 0};
}

// One request per row; a refused one commits nothing.
struct Case {
    // The label is handed to SCOPED_TRACE, so a failing row names itself in the test output.
    const char* what;
    std::string body;
    // This is the HTTP status the request must get.
    unsigned status;
    std::string answer;  // empty: only the status is checked
};

// Each case is sent with who's token. The status is checked and the reply body is printed on a
// mismatch. The body is compared when answer is set, and events() must then be empty, proving the
// refusal committed nothing.
void expect_refusals(StructureWorld& world, std::string_view method, std::string_view path, const SignedIn& who,
                     const std::vector<Case>& cases) {
    // This drains the setup events; without it, the first row's emptiness check would see them and
    // fail.
    world.events();  // what setting the scene committed
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows run in order against one world, so a row that wrongly committed would change what
        // later rows see.
        const auto reply = world.call(method, path, c.body, who.token);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer);
        }
        EXPECT_TRUE(world.events().empty());
    }
}

TEST(ApiServer, SettingsRefusals) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    const SignedIn other = world.register_member("andere");
    // File 900 belongs to another member and is exactly 1048576 bytes (1024 KB). File 901 is one
    // byte over that, and 902 is tiny but has its type in capitals. Id 903 is a conversation, not
    // a channel.
    world.commit({core::FileUploaded{other.user, file(900, other.user, "audio/ogg", 1048576)},
                  core::FileUploaded{world.owner.user, file(901, world.owner.user, "audio/ogg", 1048577)},
                  core::FileUploaded{world.owner.user, file(902, world.owner.user, "AUDIO/OGG", 10)},
                  core::ConversationCreated{world.owner.user, core::Conversation{903, {world.owner.user, plain.user}, {}, 0}}});
    // Plain lacks the right, so even an empty body is refused with 403 before any field is read.
    expect_refusals(world, "PATCH", "/server", plain, {{"no right", "{}", 403, kNoManageServer}});
    const std::string bad_sound = error_json(
        "invalid_input",
        "Töne müssen MP3, Ogg, WAV, FLAC oder AAC bis 1024 KB sein und dürfen kein Anhang sein");
    // Each row breaks one field; rows with an empty answer check only the status.
    expect_refusals(world, "PATCH", "/server", world.owner, {
        {"blank name", R"({"name":" "})", 400, error_json("invalid_input", "Name muss 1 bis 64 Zeichen ohne Steuerzeichen haben")},
        {"long description", "{\"description\":\"" + std::string(501, 'x') + "\"}", 400,
         error_json("invalid_input", "Beschreibung darf höchstens 500 Zeichen haben")},
        {"conversation as default channel", R"({"default_channel":903})", 404,
         error_json("not_found", "Kanal 903 existiert nicht")},
        {"no file size", R"({"upload":{"max_file_size":0}})", 400, error_json("invalid_input", "ungültige Upload-Grenzen")},
        {"no storage", R"({"upload":{"max_storage":0}})", 400, error_json("invalid_input", "ungültige Upload-Grenzen")},
        {"all types", R"({"upload":{"allowed_types":["*/*"]}})", 400, error_json("invalid_input", "ungültige Upload-Grenzen")},
        {"type without subtype", R"({"upload":{"allowed_types":["image/"]}})", 400, {}},
        {"sound too large", R"({"sounds":{"kick":901}})", 400, bad_sound},
        {"sound type in capitals", R"({"sounds":{"kick":902}})", 400, bad_sound},
        {"null sound", R"({"sounds":{"kick":null}})", 400, {}},
        {"unknown sound name", R"({"sounds":{"klatsch":900}})", 400, {}},
        {"policy in capitals", R"({"join_policy":"Open"})", 400, {}},
        {"key twice", R"({"name":"a","name":"b"})", 400, {}},
    });
    // Another member's upload looks absent to a manager without MANAGE_FILES.
    const SignedIn manager = world.register_member("manager");
    world.grant(manager.user, Permissions::MANAGE_SERVER, 5);
    // The reply is the same not_found text as for a file id that does not exist.
    expect_refusals(world, "PATCH", "/server", manager, {{"someone else's sound", R"({"sounds":{"kick":900}})", 404,
                                                            error_json("not_found", "Datei 900 existiert nicht")}});
}

TEST(ApiServer, SettingsChangeOnlyWhatIsGiven) {
    StructureWorld world;
    core::ServerSettings settings = world.community().settings;

    // Even an empty patch commits a ServerUpdated with the unchanged name "Test" and unchanged
    // settings.
    EXPECT_EQ(world.call("PATCH", "/server", "{}", world.owner.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::ServerUpdated{world.owner.user, "Test", settings}));

    world.commit({core::FileUploaded{world.owner.user, file(900, world.owner.user, "audio/ogg", 1048576)}});
    // " Neu " is trimmed to "Neu" and "  Hallo  " to "Hallo". default_channel 5 is kLobby.
    // has_password is not applied, because the expected settings leave it untouched.
    const std::string body = R"({"name":" Neu ","description":"  Hallo  ","join_policy":"password","default_channel":5,)"
                             R"("upload":{"max_file_size":1000},"max_emojis":0,"sounds":{"kick":900,"ban":900},"has_password":true})";
    EXPECT_EQ(world.call("PATCH", "/server", body, world.owner.token).status, 204u);
    settings.description = "Hallo";
    settings.join_policy = core::JoinPolicy::password;
    settings.default_channel = kLobby;
    // The upload object replaces the limits as a whole: giving only max_file_size leaves the two
    // optional limits unset and the type list empty.
    settings.upload = core::UploadLimits{1000, std::nullopt, std::nullopt, {}};
    settings.max_emojis = 0;
    settings.sounds = {{core::SoundEvent::kick, 900}, {core::SoundEvent::ban, 900}};
    // The name travels beside the settings in ServerUpdated, not inside them.
    EXPECT_EQ(world.events(), events_of(core::ServerUpdated{world.owner.user, "Neu", settings}));

    // null clears the three-state fields; null on the others keeps them.
    EXPECT_EQ(world.call("PATCH", "/server",
                         R"({"name":null,"description":"   ","default_channel":null,"join_policy":null,"max_emojis":null})",
                         world.owner.token)
                  .status,
              204u);
    // A blank description such as "   " clears it just like null. name, join_policy and max_emojis
    // sent as null keep their values, so only these two fields change.
    settings.description.reset();
    settings.default_channel.reset();
    EXPECT_EQ(world.events(), events_of(core::ServerUpdated{world.owner.user, "Neu", settings}));
    EXPECT_EQ(world.call("PATCH", "/server", R"({"description":null,"upload":{"allowed_types":["image/*","application/vnd.oasis.opendocument.text"]}})",
                         world.owner.token)
                  .status,
              204u);
    // Giving only allowed_types resets max_file_size to 26214400 bytes (25 × 1048576), because the
    // whole upload object is replaced again.
    settings.upload = core::UploadLimits{26214400, std::nullopt, std::nullopt,
                                         {"image/*", "application/vnd.oasis.opendocument.text"}};
    EXPECT_EQ(world.events(), events_of(core::ServerUpdated{world.owner.user, "Neu", settings}));
}

TEST(ApiServer, ReplacedIconAndSoundsAreReleased) {
    StructureWorld world;
    const auto owner = world.owner.user;
    world.commit({core::FileUploaded{owner, file(900, owner, "image/webp", 10)},
                  core::FileUploaded{owner, file(901, owner, "audio/ogg", 10)},
                  core::FileUploaded{owner, file(902, owner, "audio/ogg", 10)}});
    {
        // Icon and sounds are written straight into the state under community_mutex, so this setup
        // commits no event that events() would later report.
        std::scoped_lock lock{world.state().community_mutex};
        world.state().community.settings.icon = 900;
        world.state().community.settings.sounds = {{core::SoundEvent::kick, 901}, {core::SoundEvent::ban, 902}};
    }
    auto settings = world.community().settings;

    // An absent icon releases nothing; a sound map keeps the sounds it still names.
    EXPECT_EQ(world.call("PATCH", "/server", R"({"sounds":{"ban":902}})", world.owner.token).status, 204u);
    settings.sounds = {{core::SoundEvent::ban, 902}};
    // File 901 was named only by the kick sound, which the new map drops, so it is deleted right
    // after the ServerUpdated.
    EXPECT_EQ(world.events(), events_of(core::ServerUpdated{owner, "Test", settings}, core::FileDeleted{owner, 901, owner}));
    EXPECT_EQ(world.call("PATCH", "/server", R"({"icon":null,"sounds":{}})", world.owner.token).status, 204u);
    settings.icon.reset();
    settings.sounds.clear();
    // The sounds are released before the icon.
    EXPECT_EQ(world.events(), events_of(core::ServerUpdated{owner, "Test", settings}, core::FileDeleted{owner, 902, owner},
                                        core::FileDeleted{owner, 900, owner}));
    // All three uploads are gone from the community's files.
    EXPECT_TRUE(world.community().files.empty());
}

TEST(ApiServer, PasswordIsStoredAsHashWithItsFlag) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    // The password is too short, but the missing right is reported first.
    expect_refusals(world, "PUT", "/server/password", plain, {{"right before length", R"({"password":"kurz"})", 403,
                                                                kNoManageServer}});
    expect_refusals(world, "PUT", "/server/password", world.owner, {
        {"empty", R"({"password":""})", 400, kPasswordRule},
        {"seven", R"({"password":"1234567"})", 400, kPasswordRule},
        {"1024 characters over 1024 bytes", "{\"password\":\"" + std::string(1022, 'a') + "äb\"}", 400, kPasswordRule},
        {"not a string", R"({"password":5})", 400, {}},
    });

    // Eight two-byte characters, blanks counted as they are.
    const std::string password = " äöüäöü ";
    // These are 8 characters in 14 bytes: two blanks plus six two-byte umlauts.
    EXPECT_EQ(world.call("PUT", "/server/password", "{\"password\":\"" + password + "\"}", world.owner.token).status, 204u);
    auto settings = world.community().settings;
    EXPECT_TRUE(settings.has_password);
    EXPECT_EQ(world.events(), events_of(core::ServerUpdated{world.owner.user, "Test", settings}));
    {
        // The password lives in data under data_mutex, apart from the community settings, and
        // setting it marks data_dirty.
        std::scoped_lock lock{world.state().data_mutex};
        ASSERT_TRUE(world.state().data.server_password.has_value());
        // The stored value is checked only through password_matches, not compared with the text.
        EXPECT_TRUE(api::auth::password_matches(*world.state().data.server_password, password));
        EXPECT_TRUE(world.state().data_dirty.load());
    }
    // null and a missing key both remove it.
    for (const std::string body : {R"({"password":null})", "{}"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(world.call("PUT", "/server/password", body, world.owner.token).status, 204u);
        settings.has_password = false;
        EXPECT_EQ(world.events(), events_of(core::ServerUpdated{world.owner.user, "Test", settings}));
        std::scoped_lock lock{world.state().data_mutex};
        EXPECT_FALSE(world.state().data.server_password.has_value());
    }
}

TEST(ApiEmojis, RenameAndDelete) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    // Both emojis use picture 900, which decides when the file is released.
    world.commit({core::FileUploaded{world.owner.user, file(900, world.owner.user, "image/webp", 10)},
                  core::EmojiCreated{world.owner.user, core::Emoji{901, "katze", 900, false, world.owner.user}},
                  core::EmojiCreated{world.owner.user, core::Emoji{902, "hund", 900, false, world.owner.user}}});
    // Emoji 999 does not exist, yet the missing right is reported before the id is looked up, on
    // both routes.
    expect_refusals(world, "PATCH", "/emojis/999", plain, {{"right before the id", R"({"name":"ab"})", 403, kNoManageEmojis}});
    expect_refusals(world, "DELETE", "/emojis/999", plain, {{"right before the id", "", 403, kNoManageEmojis}});
    const std::string bad_name = error_json("invalid_input", "Emoji-Name muss 2–32 Zeichen aus a–z, 0–9 und _ haben");
    expect_refusals(world, "PATCH", "/emojis/999", world.owner,
                    {{"unknown", R"({"name":"ab"})", 404, error_json("not_found", "Emoji 999 existiert nicht")}});
    // The name rule is 2 to 32 bytes from a–z, 0–9 and _. A clash with another emoji's name gives
    // 409 instead of 400.
    expect_refusals(world, "PATCH", "/emojis/901", world.owner, {
        {"one byte", R"({"name":"a"})", 400, bad_name},
        {"33 bytes", "{\"name\":\"" + std::string(33, 'a') + "\"}", 400, bad_name},
        {"capital", R"({"name":"Katze"})", 400, bad_name},
        {"leading blank", R"({"name":" katze"})", 400, bad_name},
        {"hyphen", R"({"name":"kat-ze"})", 400, bad_name},
        {"another's name", R"({"name":"hund"})", 409, error_json("conflict", "ein Emoji mit diesem Namen gibt es schon")},
    });

    // Renaming an emoji to its own current name is no conflict and still commits an EmojiUpdated.
    EXPECT_EQ(world.call("PATCH", "/emojis/901", R"({"name":"katze"})", world.owner.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::EmojiUpdated{
                                  world.owner.user, core::Emoji{901, "katze", 900, false, world.owner.user}}));
    // 32 bytes is the accepted upper bound; the resulting event is drained unchecked.
    EXPECT_EQ(world.call("PATCH", "/emojis/901", "{\"name\":\"" + std::string(32, 'z') + "\"}", world.owner.token).status, 204u);
    world.events();

    EXPECT_EQ(world.call("DELETE", "/emojis/902", "", world.owner.token).status, 204u);
    // Its picture is still the other emoji's, so it stays.
    EXPECT_EQ(world.events(), events_of(core::EmojiDeleted{world.owner.user, 902}));
    // This was the last emoji using file 900, so the file is deleted after the EmojiDeleted.
    EXPECT_EQ(world.call("DELETE", "/emojis/901", "", world.owner.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::EmojiDeleted{world.owner.user, 901},
                                        core::FileDeleted{world.owner.user, 900, world.owner.user}));
    // Deleting the same emoji again yields 404.
    expect_refusals(world, "DELETE", "/emojis/902", world.owner,
                    {{"again", "", 404, error_json("not_found", "Emoji 902 existiert nicht")}});
}

}  // namespace
}  // namespace corvane::server
