/*
 * Drives the emoji and server-icon routes through a world whose first member owns the instance,
 * then inspects the committed events, the file records and the blob store. A successful request
 * commits three kinds of event in order: the record of a converted WebP picture, the emoji or
 * settings change, and then the release of each file it replaces. Refused requests must commit
 * nothing and leave files and blobs exactly as they were, whether the refusal comes before the
 * conversion or after it. The source pictures are small uniform PNGs, and their shade keeps each
 * upload's bytes, and so its blob, apart.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/net/blocking.hpp"
#include "server/src/api/mod.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/accounts_world.hpp"
#include "server/tests/http_fixture.hpp"
#include "server/tests/image_samples.hpp"
#include "server/tests/lane_gate.hpp"

// The server icon and custom emojis made from uploads: conversion, replacement, and what a
// refused request leaves behind.
namespace corvane::server {
namespace {

using core::Permissions;
using testing::error_json;
using testing::HttpReply;

using Member = testing::SignedIn;

// 40 × 30 pixels with three samples each makes 3600 bytes, all set to the shade, so calls with
// different shades give different PNGs.
std::string picture(std::uint8_t shade) {
    std::vector<std::uint8_t> samples(40 * 30 * 3, shade);
    return testing::png_from_samples(40, 30, 3, samples);
}

// The picture routes are under test; the first member to join owns the instance.
class PictureWorld : public testing::DirectWorld {
public:
    // The owner is written into the shared community under its mutex because routes read it from
    // other threads; from then on the owner's requests pass the permission checks without any
    // grant.
    PictureWorld() {
        owner = join("owner");
        std::scoped_lock lock{state().community_mutex};
        state().community.server.owner = owner.user;
    }

    Member owner;
};

// The name is pasted in unescaped, so callers pass names that need no JSON escaping; ("katze", 5)
// gives {"name":"katze","file":5}.
std::string emoji_body(std::string_view name, core::FileId file) {
    return "{\"name\":\"" + std::string{name} + "\",\"file\":" + std::to_string(file) + "}";
}

// Reads the number after the first colon of the body: a body such as {"id":42} gives 42, since
// stoull stops at the closing brace, and a body without a colon gives 0.
std::uint64_t created_id(const HttpReply& reply) {
    const auto colon = reply.body.find(':');
    return colon == std::string::npos ? 0 : std::stoull(reply.body.substr(colon + 1));
}

// The converted picture's record as the committing event carries it.
core::FileMeta uploaded(const core::Event& event) {
    // Any other kind of event gives an empty record, so an unexpected event order fails the field
    // checks instead of crashing.
    const auto* e = std::get_if<core::FileUploaded>(&event);
    return e ? e->file : core::FileMeta{};
}

TEST(ApiPictures, EmojiIsMadeFromTheUploadWhichThenGoes) {
    PictureWorld world;
    const core::FileId source = world.upload(world.owner.user, picture(10));

    const auto reply = world.send(world.owner, "POST", "/emojis", emoji_body("katze", source));
    ASSERT_EQ(reply.status, 201u) << reply.body;
    const core::EmojiId id = created_id(reply);
    const auto events = world.events();
    // Exactly three events: the converted picture's record, the emoji naming it, and the release
    // of the source upload.
    ASSERT_EQ(events.size(), 3u);
    const core::FileMeta picture_file = uploaded(events[0]);
    EXPECT_EQ(picture_file.name, "emoji.webp");
    EXPECT_EQ(picture_file.content_type, "image/webp");
    EXPECT_EQ(picture_file.uploader, world.owner.user);
    // The converted record's id is drawn before the emoji's, so it is the smaller.
    EXPECT_LT(picture_file.id, id);
    const core::Event created = core::EmojiCreated{world.owner.user,
                                                   core::Emoji{id, "katze", picture_file.id, false, world.owner.user}};
    EXPECT_EQ(events[1], created);
    EXPECT_EQ(events[2], core::Event(core::FileDeleted{world.owner.user, source, world.owner.user}));
    // Only the converted picture's blob is left; the source's blob went with its record.
    EXPECT_EQ(world.blobs(), (std::vector<std::string>{picture_file.sha256}));
}

TEST(ApiPictures, EmojiRefusalsComeBeforeAnyConversion) {
    PictureWorld world;
    const Member plain = world.join("plain");
    const Member manager = world.join("manager");
    world.grant(manager.user, Permissions::MANAGE_EMOJIS);
    const core::FileId own = world.upload(manager.user, picture(20));
    const core::FileId others = world.upload(plain.user, picture(30));
    const core::FileId text = world.upload(manager.user, "kein Bild", "text/plain");
    // This upload and the next differ only in the size given, one at the 262144 limit named in the
    // refusal and one a byte over it.
    const core::FileId exact = world.upload(manager.user, picture(40), "image/png", 262144);
    const core::FileId large = world.upload(manager.user, picture(50), "image/png", 262145);
    // An emoji committed directly, so that the name "hund" is taken and one emoji counts towards
    // the limit set below.
    world.commit({core::EmojiCreated{world.owner.user, core::Emoji{990, "hund", own, false, world.owner.user}}});
    const auto files_before = world.community().files;
    const auto blobs_before = world.blobs();

    struct Case {
        const char* what;
        const Member* who;
        std::string body;
        unsigned status;
        std::string answer;
    };
    // Every row names file 999, which does not exist, or a file that is refused; a reply other
    // than 404 for 999 therefore shows that the right, the name rule and the name's uniqueness are
    // judged before the file is looked up.
    const std::vector<Case> cases{
        {"no right, before the file", &plain, emoji_body("katze", 999), 403,
         error_json("forbidden", "fehlendes Recht Permissions(MANAGE_EMOJIS)")},
        {"name before the file", &manager, emoji_body("Katze", 999), 400,
         error_json("invalid_input", "Emoji-Name muss 2–32 Zeichen aus a–z, 0–9 und _ haben")},
        {"name taken", &manager, emoji_body("hund", 999), 409,
         error_json("conflict", "ein Emoji mit diesem Namen gibt es schon")},
        {"another member's upload", &manager, emoji_body("katze", others), 404,
         error_json("not_found", "Datei nicht gefunden")},
        {"too large", &manager, emoji_body("katze", large), 413,
         error_json("file_too_large", "Datei ist größer als 262144 Bytes")},
        {"not an image", &manager, emoji_body("katze", text), 400, error_json("invalid_input", "Datei ist kein Bild")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = world.send(*c.who, "POST", "/emojis", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        // No case may commit anything; together with the unchanged records and blobs after the
        // loop, this shows each refusal came before any conversion.
        EXPECT_TRUE(world.events().empty());
    }
    EXPECT_EQ(world.community().files, files_before);
    EXPECT_EQ(world.blobs(), blobs_before);

    // A source of exactly the limit passes the size test.
    EXPECT_EQ(world.send(manager, "POST", "/emojis", emoji_body("katze", exact)).status, 201u);
    {
        std::scoped_lock lock{world.state().community_mutex};
        // With "hund" and the emoji just created, the community holds two emojis, so a limit of 2
        // refuses the next one with 409 although its name is free.
        world.state().community.settings.max_emojis = 2;
    }
    // Takes the events of the successful creation, so the emptiness check below concerns only the
    // refused request.
    world.events();
    EXPECT_EQ(world.send(manager, "POST", "/emojis", emoji_body("maus", own)).status, 409u);
    EXPECT_TRUE(world.events().empty());
}

// The name is taken while the picture is converted: the request is refused, the member keeps the
// upload and the converted picture leaves nothing behind.
TEST(ApiPictures, EmojiRefusedAfterTheConversionKeepsTheUpload) {
    PictureWorld world;
    const core::FileId source = world.upload(world.owner.user, picture(60));
    const auto blobs_before = world.blobs();

    // Every thread of the file lane waits, so the conversion waits in line behind them.
    testing::LaneGate gate{net::Lane::files};
    auto request = std::async(std::launch::async, [&] {
        return world.send(world.owner, "POST", "/emojis", emoji_body("katze", source));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pre-check has passed by now
    // Takes the name "katze" after the pre-check, so only the check repeated after the conversion
    // can refuse the request.
    world.commit({core::EmojiCreated{world.owner.user, core::Emoji{990, "katze", 7, false, world.owner.user}}});
    gate.open();
    const auto reply = request.get();

    EXPECT_EQ(reply.status, 409u);
    EXPECT_EQ(reply.body, error_json("conflict", "ein Emoji mit diesem Namen gibt es schon"));
    EXPECT_TRUE(world.events().empty());
    EXPECT_TRUE(world.community().files.contains(source));
    // The blob store matches its state before the request, so the converted picture's blob was
    // removed again.
    EXPECT_EQ(world.blobs(), blobs_before);
}

TEST(ApiPictures, IconReplacesTheFormerOne) {
    PictureWorld world;
    const core::FileId former = world.upload(world.owner.user, picture(70));
    {
        std::scoped_lock lock{world.state().community_mutex};
        world.state().community.settings.icon = former;
    }
    const core::FileId source = world.upload(world.owner.user, picture(80));
    const Member plain = world.join("plain");
    const core::FileId others = world.upload(plain.user, picture(90));

    // A plain member lacks MANAGE_SERVER, and the owner naming file 999 gets 404; neither request
    // commits anything.
    EXPECT_EQ(world.send(plain, "PATCH", "/server", "{\"icon\":" + std::to_string(others) + "}").body,
              error_json("forbidden", "fehlendes Recht Permissions(MANAGE_SERVER)"));
    EXPECT_EQ(world.send(world.owner, "PATCH", "/server", "{\"icon\":999}").body,
              error_json("not_found", "Datei nicht gefunden"));
    EXPECT_TRUE(world.events().empty());

    const auto reply = world.send(world.owner, "PATCH", "/server",
                                  "{\"icon\":" + std::to_string(source) + ",\"description\":\"neu\"}");
    ASSERT_EQ(reply.status, 204u) << reply.body;
    const auto events = world.events();
    // Four events: the new icon's record, the settings change carrying both fields, and the two
    // releases.
    ASSERT_EQ(events.size(), 4u);
    const core::FileMeta icon = uploaded(events[0]);
    EXPECT_EQ(icon.name, "server-icon.webp");
    EXPECT_EQ(icon.content_type, "image/webp");
    core::ServerSettings settings = world.community().settings;
    EXPECT_EQ(settings.icon, icon.id);
    EXPECT_EQ(settings.description, "neu");
    // The event carries the settings as stored after the update, with the new icon id and the new
    // description.
    EXPECT_EQ(events[1], core::Event(core::ServerUpdated{world.owner.user, "Test", settings}));
    // The source upload and the former icon are released, in that order.
    EXPECT_EQ(events[2], core::Event(core::FileDeleted{world.owner.user, source, world.owner.user}));
    EXPECT_EQ(events[3], core::Event(core::FileDeleted{world.owner.user, former, world.owner.user}));
    const auto files = world.community().files;
    EXPECT_EQ(files.size(), 2u);  // the new icon and the other member's upload
    // The source's and the former icon's blobs went with their records, leaving the new icon's and
    // the other member's.
    EXPECT_EQ(world.blobs().size(), 2u);
}

TEST(ApiPictures, IconRefusedAfterTheConversionKeepsTheUpload) {
    PictureWorld world;
    const core::FileId source = world.upload(world.owner.user, picture(100));
    // Snapshots from before the request; a refusal after the conversion must leave both unchanged.
    const auto files_before = world.community().files;
    const auto blobs_before = world.blobs();

    // The name is judged after the conversion, against the community as it is then.
    const auto reply = world.send(world.owner, "PATCH", "/server", "{\"icon\":" + std::to_string(source) + ",\"name\":\" \"}");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, error_json("invalid_input", "Name muss 1 bis 64 Zeichen ohne Steuerzeichen haben"));
    // The converted icon is never committed, so no event at all is published.
    EXPECT_TRUE(world.events().empty());
    EXPECT_EQ(world.community().files, files_before);
    EXPECT_EQ(world.blobs(), blobs_before);
}

}  // namespace
}  // namespace corvane::server
