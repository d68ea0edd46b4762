/*
 * Tests PATCH /users/@me and the image_from_upload conversion behind it. ProfileWorld reads
 * profiles and file records straight from the shared community under its mutex, and
 * published_kinds drains an event subscription to show which event kinds a request published, in
 * order. The text cases run in sequence against one member, so each row expects the profile as the
 * earlier rows left it. The avatar tests check that a converted WebP replaces the source upload,
 * and that every refusal publishes nothing and leaves records and blobs untouched. The last test
 * calls image_from_upload directly on a private io_context.
 */
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/src/net/blocking.hpp"
#include "server/src/api/mod.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/files/image_upload.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/accounts_world.hpp"
#include "server/tests/http_fixture.hpp"
#include "server/tests/image_samples.hpp"

namespace corvane::server {
namespace {

using testing::error_json;
using testing::HttpReply;

using Member = testing::SignedIn;

// Members, uploads and roles are put in place directly; only the profile route is under test.
class ProfileWorld : public testing::DirectWorld {
public:
    HttpReply patch(const Member& m, const std::string& body) { return send(m, "PATCH", "/users/@me", body); }

    // Copies the profile under the community mutex; at() throws for a user who is not a member.
    core::Profile profile(core::UserId user) {
        std::scoped_lock lock{state().community_mutex};
        return state().community.members.at(user).profile;
    }
    // Returns a copy of the record, or nullopt once the file has been released.
    std::optional<core::FileMeta> file(core::FileId id) {
        std::scoped_lock lock{state().community_mutex};
        auto found = state().community.files.find(id);
        if (found == state().community.files.end()) return std::nullopt;
        return found->second;
    }
    std::size_t file_count() {
        std::scoped_lock lock{state().community_mutex};
        return state().community.files.size();
    }
};

// Takes events without waiting until try_recv yields anything other than a published value,
// collecting each event's kName. It sees only what was published before the call, and each
// received value is consumed, so a later call returns only newer events.
std::vector<std::string> published_kinds(EventChannel::Receiver& events) {
    std::vector<std::string> kinds;
    for (;;) {
        auto received = events.try_recv();
        auto* published = std::get_if<EventChannel::Value>(&received);
        if (published == nullptr) return kinds;
        // kName is a static member of each event type; decay_t strips the const reference that the
        // visitor receives.
        std::visit([&](const auto& e) { kinds.emplace_back(std::decay_t<decltype(e)>::kName); }, (*published)->event);
    }
}

// A 40 × 30 uniform RGB PNG; the shade keeps the uploads of different calls apart.
std::string picture(std::uint8_t shade) {
    std::vector<std::uint8_t> samples(40 * 30 * 3, shade);
    return testing::png_from_samples(40, 30, 3, samples);
}

// Both refusal bodies are built once and compared whole in several rows.
const std::string kNameRule = error_json("invalid_input", "Anzeigename darf nicht leer und höchstens 32 Zeichen lang sein");
const std::string kAboutRule = error_json("invalid_input", "Über-mich-Text ist zu lang (höchstens 190 Zeichen)");

TEST(OwnProfile, TextsAreTrimmedCheckedAndKept) {
    ProfileWorld world;
    const Member m = world.join("anna");
    std::string umlauts;  // 32 characters, 64 bytes
    // Each "ä" is two UTF-8 bytes, so accepting this name shows that the 32 limit counts
    // characters, not bytes.
    for (int i = 0; i < 32; ++i) umlauts += "ä";
    std::string about_json;  // 190 characters with line breaks once read
    std::string about;
    // Each round adds ten characters ("zeile", a line break and four dots), so 19 rounds give
    // exactly the 190 allowed; about_json writes the break as the JSON escape.
    for (int i = 0; i < 19; ++i) {
        about_json += "zeile\\n....";
        about += "zeile\n....";
    }
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;  // empty: not compared
        std::optional<std::string> display_name;  // stored afterwards
        std::optional<std::string> about;
    };
    // The rows run in order on the same member, so a refused row expects the values that the last
    // accepted row stored. Whitespace is trimmed from both ends, but a tab or line break inside a
    // name is refused, and one more character than the 190 is refused too. Absent keys and nulls
    // leave a field alone, while a blank name and an empty about clear it. A wrong type and a
    // repeated key are refused without touching the profile.
    const Case cases[] = {
        {R"({"display_name":"  Anna B.  ","about":"hallo"})", 204, "", "Anna B.", "hallo"},
        {"{}", 204, "", "Anna B.", "hallo"},
        {R"({"display_name":null,"about":null})", 204, "", "Anna B.", "hallo"},
        {R"({"display_name":"\tAnna\n"})", 204, "", "Anna", "hallo"},
        {R"({"display_name":")" + std::string(32, 'x') + R"("})", 204, "", std::string(32, 'x'), "hallo"},
        {R"({"display_name":")" + umlauts + R"("})", 204, "", umlauts, "hallo"},
        {R"({"display_name":")" + std::string(33, 'x') + R"("})", 400, kNameRule, umlauts, "hallo"},
        {R"({"display_name":"An\tna"})", 400, kNameRule, umlauts, "hallo"},
        {R"({"display_name":"An\nna"})", 400, kNameRule, umlauts, "hallo"},
        {R"({"about":")" + about_json + R"("})", 204, "", umlauts, about},
        {R"({"about":")" + about_json + R"(x"})", 400, kAboutRule, umlauts, about},
        {R"({"display_name":"   ","about":""})", 204, "", std::nullopt, std::nullopt},
        {R"({"display_name":1})", 400, "", std::nullopt, std::nullopt},
        {R"({"about":"a","about":"b"})", 400, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = world.patch(m, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer);
        }
        const core::Profile p = world.profile(m.user);
        EXPECT_EQ(p.display_name, c.display_name);
        EXPECT_EQ(p.about, c.about);
        // The username stays the same in every row, accepted or refused.
        EXPECT_EQ(p.username, "anna");
    }
}

TEST(OwnProfile, EmptyBodyCommitsTheUnchangedProfile) {
    ProfileWorld world;
    const Member m = world.join("anna");
    // Subscribing before the request means the receiver holds exactly what this request publishes.
    auto events = world.state().events.subscribe();
    EXPECT_EQ(world.patch(m, "{}").status, 204u);
    // An empty body still commits and publishes a profile change, with the profile unchanged.
    EXPECT_EQ(published_kinds(events), std::vector<std::string>{"profile_updated"});
}

TEST(OwnProfile, AvatarIsConvertedAndReplacedFilesAreReleased) {
    ProfileWorld world;
    const Member m = world.join("anna");
    const core::FileId first = world.upload(m.user, picture(10));
    auto events = world.state().events.subscribe();

    HttpReply reply = world.patch(m, R"({"avatar":)" + std::to_string(first) + "}");
    ASSERT_EQ(reply.status, 204u) << reply.body;
    // The new record is published first, then the profile naming it, then the release of the
    // source upload.
    EXPECT_EQ(published_kinds(events), (std::vector<std::string>{"file_uploaded", "profile_updated", "file_deleted"}));
    const auto avatar = world.profile(m.user).avatar;
    ASSERT_TRUE(avatar.has_value());
    const auto record = world.file(*avatar);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->name, "avatar.webp");
    EXPECT_EQ(record->content_type, "image/webp");
    EXPECT_EQ(record->uploader, m.user);
    // The source's record is gone; the blob check below shows its blob is gone too.
    EXPECT_FALSE(world.file(first).has_value());  // the source upload is gone, its blob too
    EXPECT_EQ(world.blobs(), std::vector<std::string>{record->sha256});
    auto webp = blobs::read(world.blob_dir(), record->sha256);
    ASSERT_TRUE(webp.has_value());
    // The recorded size matches the bytes actually stored.
    EXPECT_EQ(record->size, webp->size());
    // The avatar comes out 256 pixels wide although the source is 40.
    EXPECT_EQ(testing::decode_webp(webp.value()).width, 256);

    // Naming the current avatar converts it again: a new record, the old one released.
    reply = world.patch(m, R"({"avatar":)" + std::to_string(*avatar) + "}");
    ASSERT_EQ(reply.status, 204u) << reply.body;
    const auto again = world.profile(m.user).avatar;
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, *avatar);
    EXPECT_FALSE(world.file(*avatar).has_value());
    // One record remains, so the previous avatar's record was released rather than kept beside the
    // new one.
    EXPECT_EQ(world.file_count(), 1u);

    // null removes the avatar and releases it; a second null releases nothing.
    auto later = world.state().events.subscribe();
    EXPECT_EQ(world.patch(m, R"({"avatar":null})").status, 204u);
    EXPECT_FALSE(world.profile(m.user).avatar.has_value());
    EXPECT_EQ(world.file_count(), 0u);
    EXPECT_TRUE(world.blobs().empty());
    EXPECT_EQ(world.patch(m, R"({"avatar":null})").status, 204u);
    // The first null publishes the profile change and then the release; the second, with no avatar
    // left, publishes only the profile change.
    EXPECT_EQ(published_kinds(later),
              (std::vector<std::string>{"profile_updated", "file_deleted", "profile_updated"}));
}

TEST(OwnProfile, RefusedAvatarsLeaveFilesAsTheyWere) {
    ProfileWorld world;
    const Member m = world.join("anna");
    const Member admin = world.join("admin");
    world.grant(admin.user, core::Permissions::MANAGE_FILES);
    const core::FileId own = world.upload(m.user, picture(20));
    const core::FileId text = world.upload(m.user, "kein Bild", "text/plain");
    // An upload declared as image/bmp, a format the converter refuses.
    const core::FileId bmp = world.upload(m.user, std::string{"BM\x36\0\0\0", 6} + std::string(60, '\0'), "image/bmp");
    // The first 60 bytes of a PNG, cut off mid-file, so decoding fails.
    const core::FileId broken = world.upload(m.user, picture(30).substr(0, 60));
    const std::string not_found = error_json("not_found", "Datei nicht gefunden");
    struct Case {
        const Member* caller;
        std::string body;
        unsigned status;
        std::string answer;  // empty: only the prefix below is checked
    };
    // The rows follow the route's checks: an unknown id, someone else's upload, a non-image type,
    // an unsupported format, undecodable data, and then a refusal after a successful conversion.
    const Case cases[] = {
        {&m, R"({"avatar":999999})", 404, not_found},
        {&admin, R"({"avatar":)" + std::to_string(own) + "}", 404, not_found},  // MANAGE_FILES does not help
        {&m, R"({"avatar":)" + std::to_string(text) + "}", 400, error_json("invalid_input", "Datei ist kein Bild")},
        {&m, R"({"avatar":)" + std::to_string(bmp) + "}", 400,
         error_json("invalid_input", "Bildformat wird nicht unterstützt")},
        {&m, R"({"avatar":)" + std::to_string(broken) + "}", 400, ""},
        // The conversion succeeds, the name does not: the source stays, the conversion goes.
        {&m, R"({"avatar":)" + std::to_string(own) + R"(,"display_name":")" + std::string(33, 'x') + R"("})", 400,
         kNameRule},
    };
    const auto files_before = world.file_count();
    const auto blobs_before = world.blobs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A subscription per case, so each check concerns only that request.
        auto events = world.state().events.subscribe();
        const HttpReply reply = world.patch(*c.caller, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.answer.empty()) {
            // The decoder's detail follows the fixed prefix, so only the prefix is compared.
            EXPECT_TRUE(testing::message_of(reply).starts_with("Bild ist beschädigt oder zu groß: ")) << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.answer);
        }
        EXPECT_TRUE(published_kinds(events).empty());
        EXPECT_EQ(world.file_count(), files_before);
        EXPECT_EQ(world.blobs(), blobs_before);
        // No refused request leaves m with an avatar, including the last row, whose conversion
        // succeeded.
        EXPECT_FALSE(world.profile(m.user).avatar.has_value());
    }
}

TEST(OwnProfile, RefusedReconversionKeepsTheBlobOfTheCurrentAvatar) {
    // Converting the current avatar again gives its very bytes; the refused request must not take
    // the blob that the current avatar still names.
    ProfileWorld world;
    const Member m = world.join("anna");
    const core::FileId source = world.upload(m.user, picture(40));
    // Gives m a converted avatar, whose blob the refused request below must leave in place.
    ASSERT_EQ(world.patch(m, R"({"avatar":)" + std::to_string(source) + "}").status, 204u);
    const core::FileId avatar = world.profile(m.user).avatar.value();
    const auto before = world.blobs();
    // Reconverting the current avatar succeeds and yields its bytes; then the 33-character name
    // refuses the request, so discarding the new record must spare the blob the avatar still
    // names.
    const HttpReply reply =
        world.patch(m, R"({"avatar":)" + std::to_string(avatar) + R"(,"display_name":")" + std::string(33, 'x') + R"("})");
    EXPECT_EQ(reply.body, kNameRule);
    EXPECT_EQ(world.profile(m.user).avatar, avatar);
    // The same blob list and a single record show that nothing was added or removed.
    EXPECT_EQ(world.blobs(), before);
    EXPECT_EQ(world.file_count(), 1u);
}

// Runs the coroutine to completion on its own io_context, then waits for blocking work to go idle,
// so any file writes it started have finished before the caller looks. Dereferencing out assumes
// the coroutine assigned it before io.run() returned.
core::Result<files::ConvertedImage, ApiError> convert(ProfileWorld& world, core::UserId actor, core::FileId source,
                                                      files::ImageKind kind) {
    boost::asio::io_context io;
    std::optional<core::Result<files::ConvertedImage, ApiError>> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await files::image_from_upload(world.shared(), actor, source, kind); },
        boost::asio::detached);
    io.run();
    net::wait_until_blocking_idle();
    return std::move(*out);
}

TEST(ImageFromUpload, MakesANewUncommittedRecordForTheActor) {
    ProfileWorld world;
    const Member owner = world.join("owner");
    const Member admin = world.join("admin");
    world.grant(admin.user, core::Permissions::MANAGE_FILES);
    const core::FileId source = world.upload(owner.user, picture(50), "image/");  // "image/" alone passes

    // Another member's upload, for a holder of MANAGE_FILES; twice gives two records, one blob.
    auto first = convert(world, admin.user, source, files::ImageKind::emoji);
    auto second = convert(world, admin.user, source, files::ImageKind::emoji);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->file.uploader, admin.user);
    EXPECT_EQ(first->file.name, "emoji.webp");
    EXPECT_EQ(first->file.content_type, "image/webp");
    // Each conversion draws a new file id but stores the same WebP bytes, so both records name one
    // blob.
    EXPECT_NE(first->file.id, second->file.id);
    EXPECT_EQ(first->file.sha256, second->file.sha256);
    EXPECT_EQ(first->file.size, first->webp.size());
    // Emojis come out 128 pixels wide.
    EXPECT_EQ(testing::decode_webp(first->webp).width, 128);
    EXPECT_EQ(world.file_count(), 1u);  // nothing committed
    const auto icon = convert(world, owner.user, source, files::ImageKind::server_icon);
    ASSERT_TRUE(icon.has_value());
    // The kind chooses the record's name; the route tests show emoji.webp and avatar.webp for the
    // other two kinds.
    EXPECT_EQ(icon->file.name, "server-icon.webp");

    // An uncommitted conversion is discarded with its blob; the source's blob stays.
    files::discard_converted_image(world.state(), first.value());
    files::discard_converted_image(world.state(), icon.value());
    // After the two discards, the one blob left is the source's.
    EXPECT_EQ(world.blobs().size(), 1u);

    // A missing blob is a store failure, never a missing file.
    std::filesystem::remove(world.blob_dir() / world.file(source)->sha256);
    auto missing = convert(world, owner.user, source, files::ImageKind::avatar);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().status, 500u);
    EXPECT_EQ(missing.error().message, "Dateiablage nicht verfügbar");
}

}  // namespace
}  // namespace corvane::server
