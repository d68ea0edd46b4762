/*
 * Tests the upload rules: the order in which check_upload refuses, how stored bytes are summed
 * against the instance and uploader limits, content-type pattern matching, and the file queries
 * for visibility, storage total, blob lookup and usages. Each test builds its own World with three
 * members and an UploadLimits value, then calls the core functions on its community directly.
 */
#include "core/src/uploads.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "core/tests/rules_world.hpp"

namespace corvane::core::testing {
namespace {

constexpr UserId kUploader = kActor;
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// Every upload under test belongs to kUploader with id 50, and only size, hash and type vary. The
// storage sums compare by hash, so the default hash differs from every hash the tests store.
FileMeta new_file(std::uint64_t size, std::string sha256 = "neu", std::string type = "image/png") {
    return FileMeta{50, kUploader, "bild.png", std::move(type), size, std::move(sha256), 0};
}

World upload_world(UploadLimits limits) {
    World w;
    w.member(kOwner).member(kUploader).member(kOther);
    w.community.settings.upload = std::move(limits);
    return w;
}

struct UploadCase {
    // The limits read as file size, instance total, uploader total and allowed patterns, as the
    // rows bear out. With a 100-byte upload, another member's 9,950 bytes make 10,050, over
    // 10,000. The uploader's own 4,950 bytes make 5,050, which is over 5,000 but under the
    // instance total.
    World world = upload_world(UploadLimits{1000, 10'000, 5'000, {"image/*"}});
    UserId uploader = kUploader;
    FileMeta file = new_file(100);
};

TEST(CheckUpload, ReportsTheFirstViolationInOrder) {
    const std::vector<OrderRow<UploadCase, FileError>> rows = {
        {"not a member", [](UploadCase& s) { s.uploader = 99; }, FileError::core(CoreError::not_member())},
        {"too large", [](UploadCase& s) { s.file.size = 1001; }, FileError::too_large(1000)},
        {"type refused", [](UploadCase& s) { s.file.content_type = "text/plain"; },
         FileError::type_not_allowed("text/plain")},
        {"instance full", [](UploadCase& s) { s.world.file(60, kOther, 9'950, "fremd"); }, FileError::storage_full()},
        {"uploader's share full", [](UploadCase& s) { s.world.file(61, kUploader, 4'950, "eigen"); },
         FileError::user_storage_full()},
    };
    // The rows follow the order in which check_upload tests its rules: membership, size, type,
    // instance total, then the uploader's total.
    expect_check_order(UploadCase{}, rows, [](UploadCase& s) {
        return actions::check_upload(s.world.community, s.uploader, s.file);
    });
    // Left untouched, the default case passes, and the event carries the uploader and the file
    // unchanged.
    const UploadCase s;
    EXPECT_EQ(actions::check_upload(s.world.community, kUploader, s.file).value(), (FileUploaded{kUploader, s.file}));
}

TEST(CheckUpload, CountsStoredContentsOnceAndSaturates) {
    struct Case {
        const char* what;
        UploadLimits limits;
        std::vector<FileMeta> stored;
        FileMeta file;
        std::optional<FileError> refusal;
    };
    const auto stored = [](FileId id, UserId uploader, std::uint64_t size, std::string sha) {
        return FileMeta{id, uploader, "f", "image/png", size, std::move(sha), 0};
    };
    // A nullopt limit is not checked, and an empty type list lets image/png through. Each hash
    // counts once: stored 200 + 100 fills a limit of 300, so one new byte is refused, while
    // resending "a" adds nothing. For the uploader, a hash counts as new unless the uploader
    // already stored it, so resending another member's "a" makes 100 + 200 = 300, which is over
    // 250.
    const Case cases[] = {
        {"exactly the size limit", {100, std::nullopt, std::nullopt, {}}, {}, new_file(100), std::nullopt},
        {"instance at its limit, new byte", {1000, 300, std::nullopt, {}},
         {stored(1, kOther, 200, "a"), stored(2, kOther, 100, "b")}, new_file(1), FileError::storage_full()},
        {"instance at its limit, stored contents again", {1000, 300, std::nullopt, {}},
         {stored(1, kOther, 200, "a"), stored(2, kOther, 100, "b")}, new_file(200, "a"), std::nullopt},
        {"shared contents count once for the instance", {1000, 300, std::nullopt, {}},
         {stored(1, kOther, 200, "a"), stored(2, kUploader, 200, "a")}, new_file(100), std::nullopt},
        {"another member's contents still count for the uploader", {1000, std::nullopt, 250, {}},
         {stored(1, kOther, 200, "a"), stored(2, kUploader, 100, "b")}, new_file(200, "a"),
         FileError::user_storage_full()},
        {"own contents again cost the uploader nothing", {1000, std::nullopt, 300, {}},
         {stored(1, kUploader, 200, "a"), stored(2, kUploader, 100, "b")}, new_file(200, "a"), std::nullopt},
        {"the uploader's duplicates count once", {1000, std::nullopt, 300, {}},
         {stored(1, kUploader, 200, "a"), stored(2, kUploader, 200, "a")}, new_file(100), std::nullopt},
        {"instance sum saturates instead of wrapping", {kU64Max, 1000, std::nullopt, {}},
         {stored(1, kOther, kU64Max - 10, "a")}, new_file(100), FileError::storage_full()},
        {"uploader sum saturates instead of wrapping", {kU64Max, std::nullopt, 1000, {}},
         {stored(1, kUploader, kU64Max - 10, "a"), stored(2, kUploader, 20, "b")}, new_file(100),
         FileError::user_storage_full()},
        {"the whole range is allowed when nothing is stored", {kU64Max, kU64Max, kU64Max, {}}, {}, new_file(kU64Max),
         std::nullopt},
    };
    // In the saturation rows a wrapping sum would pass, since kU64Max - 10 + 100 wraps to 89,
    // under 1000. The refusal shows the sum stops at kU64Max instead. The last row shows that a
    // limit is inclusive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w = upload_world(c.limits);
        // Stored files go into the map by id without passing check_upload, so they may exceed the
        // limits under test.
        for (const FileMeta& f : c.stored) w.community.files[f.id] = f;
        const auto result = actions::check_upload(w.community, kUploader, c.file);
        if (c.refusal) {
            EXPECT_EQ(error_of(result), *c.refusal);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
}

TEST(CheckUpload, AllowedTypePatterns) {
    struct Case {
        std::string_view pattern;
        std::string_view type;
        bool matches;
    };
    const Case cases[] = {
        {"image/*", "image/png", true},       {"image/*", "image/", true},
        {"image/*", "image", false},          {"image/*", "images/png", false},
        {"image/*", "IMAGE/png", false},      {"application/pdf", "application/pdf", true},
        {"application/pdf", "application/PDF", false}, {"/*", "/png", true},
        {"/*", "image/png", false},           {"*", "*", true},
        {"*", "image/png", false},            {"image/png", "image/png; charset=x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.pattern} + " ~ " + std::string{c.type});
        EXPECT_EQ(matches_type_pattern(c.pattern, c.type), c.matches);
    }
    // Patterns are tried in order until one matches.
    const World w = upload_world(UploadLimits{1000, std::nullopt, std::nullopt, {"image/*", "application/pdf"}});
    // Either listed pattern is enough to accept. A case change fails both, and the refusal names
    // the type as sent.
    EXPECT_TRUE(actions::check_upload(w.community, kUploader, new_file(1, "x", "application/pdf")).has_value());
    EXPECT_TRUE(actions::check_upload(w.community, kUploader, new_file(1, "x", "image/webp")).has_value());
    EXPECT_EQ(error_of(actions::check_upload(w.community, kUploader, new_file(1, "x", "application/PDF"))),
              FileError::type_not_allowed("application/PDF"));
}

TEST(Files, VisibilityFollowsManageFiles) {
    World w;
    // Members holding neither MANAGE_FILES nor ADMINISTRATOR see only their own uploads, and lists
    // come in ascending file id.
    w.role(10, 1, Permissions::MANAGE_FILES).role(11, 1, Permissions::ADMINISTRATOR);
    w.member(kOwner).member(kUploader).member(kOther).member(4, {10}).member(5, {11});
    w.file(20, kUploader, 1, "a").file(21, kOther, 1, "b").file(22, kUploader, 1, "c");
    const auto ids = [&](UserId user) {
        std::vector<FileId> out;
        const auto visible = files_visible_to(w.community, user);
        for (const FileMeta& f : visible.value()) out.push_back(f.id);
        return out;
    };
    EXPECT_EQ(ids(kUploader), (std::vector<FileId>{20, 22}));
    EXPECT_EQ(ids(4), (std::vector<FileId>{20, 21, 22}));
    EXPECT_EQ(ids(5), (std::vector<FileId>{20, 21, 22}));
    EXPECT_EQ(ids(kOwner), (std::vector<FileId>{20, 21, 22}));
    // A member with no uploads gets an empty list; only a non-member is refused.
    w.member(6);
    EXPECT_TRUE(ids(6).empty());
    EXPECT_EQ(error_of(files_visible_to(w.community, 99)), CoreError::not_member());

    // Three one-byte files with distinct hashes make 3 bytes, and has_blob compares hashes
    // case-sensitively.
    EXPECT_EQ(used_storage(w.community), 3u);
    EXPECT_TRUE(has_blob(w.community, "b"));
    EXPECT_FALSE(has_blob(w.community, "B"));
}

TEST(Files, UsagesInFixedOrder) {
    World w;
    w.member(kOwner).member(kUploader).member(kOther);
    w.community.settings.icon = 7;
    w.community.settings.sounds = {{SoundEvent::mention, 7}, {SoundEvent::voice_join, 7}, {SoundEvent::kick, 8}};
    w.community.members.at(kOther).profile.avatar = 7;
    w.community.members.at(kUploader).profile.avatar = 7;
    w.community.emojis[40] = Emoji{40, "a", 7, false, kOwner};
    w.community.emojis[41] = Emoji{41, "b", 8, false, kOwner};
    // The attachments map is keyed by file id, which ties file 7 to this reference.
    w.community.attachments[7] = AttachmentRef{20, 100};
    // Usages come grouped by kind: icon, sounds, avatars, emojis, then attachments. Each sound
    // event using the file gives one entry. The uploader's avatar comes first although kOther's
    // was set first, so the order does not follow assignment.
    EXPECT_EQ(file_usages(w.community, 7),
              (std::vector<FileUsage>{ServerIconUsage{}, ServerSoundUsage{}, ServerSoundUsage{}, AvatarUsage{kUploader},
                                      AvatarUsage{kOther}, EmojiUsage{40}, AttachmentUsage{20, 100}}));
    EXPECT_EQ(file_usages(w.community, 8), (std::vector<FileUsage>{ServerSoundUsage{}, EmojiUsage{41}}));
    EXPECT_TRUE(file_usages(w.community, 9).empty());
}

}  // namespace
}  // namespace corvane::core::testing
