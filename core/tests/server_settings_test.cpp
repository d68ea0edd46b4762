/*
 * Tests update_server and set_server_password against a world whose actor ranks at 3 with
 * MANAGE_SERVER. A table fixes the order of update_server's checks. Single-topic tests then cover
 * how a full change maps onto the ServerUpdated event, the difference between an absent field and
 * an emptied one, trimming before the description length limit, the syntax of upload limits and
 * content types, and which files may serve as sounds.
 */
#include "core/src/server_settings.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/tests/rules_world.hpp"

namespace corvane::core::testing {
namespace {

constexpr UserId kManager = kActor;
constexpr RoleId kManagerRole = kActorRole;

// Builds the long inputs for the length limits, such as 501 copies of one character.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

constexpr FileId kIcon = 60;
constexpr FileId kSound = 61;

// The icon is another member's webp upload and is still accepted in the valid case, while the
// sound is the manager's own ogg upload, which the sound checks require unless the actor has
// MANAGE_FILES.
World settings_world() {
    World w;
    w.actor(Permissions::MANAGE_SERVER, 3).member(kOwner).member(kOther).places();
    w.file(kIcon, kOther, 500, "icon", "image/webp");
    w.file(kSound, kManager, 1000, "ton", "audio/ogg");
    return w;
}

// Sets every field of UpdateServer so that every check runs; the name's surrounding blanks show
// the trimming in the event.
struct SettingsCase {
    World world = settings_world();
    UserId actor = kManager;
    UpdateServer change = [] {
        UpdateServer c;
        c.name = "  Neuer Name ";
        c.description = std::optional<std::string>{"Beschreibung"};
        c.icon = std::optional<FileId>{kIcon};
        c.join_policy = JoinPolicy::open;
        c.default_channel = std::optional<ChannelId>{kChannel};
        c.upload = UploadLimits{1000, 5000, std::nullopt, {"image/*"}};
        c.max_emojis = 10;
        c.sounds = std::map<SoundEvent, FileId>{{SoundEvent::voice_join, kSound}};
        return c;
    }();
};

TEST(UpdateServer, ReportsTheFirstViolationInOrder) {
    // Id 30 is the conversation, so as default channel it is refused as unknown_channel; an
    // attachment record for the sound file makes it invalid as a sound.
    const std::vector<OrderRow<SettingsCase, CoreError>> rows = {
        {"not a member", [](SettingsCase& s) { s.actor = 99; }, CoreError::not_member()},
        {"MANAGE_SERVER missing",
         [](SettingsCase& s) { s.world.community.server.roles.at(kManagerRole).permissions = Permissions::MANAGE_FILES; },
         CoreError::missing_permission(Permissions::MANAGE_SERVER)},
        {"name invalid", [](SettingsCase& s) { s.change.name = " \t "; }, CoreError::invalid_name()},
        {"description too long", [](SettingsCase& s) { s.change.description = std::optional{repeat("d", 501)}; },
         CoreError::description_too_long()},
        {"icon unknown", [](SettingsCase& s) { s.change.icon = std::optional<FileId>{999}; },
         CoreError::unknown_file(999)},
        {"default channel is a conversation", [](SettingsCase& s) { s.change.default_channel = std::optional<ChannelId>{30}; },
         CoreError::unknown_channel(30)},
        {"upload limits invalid", [](SettingsCase& s) { s.change.upload->max_file_size = 0; },
         CoreError::invalid_upload_limits()},
        {"sound file unknown", [](SettingsCase& s) { (*s.change.sounds)[SoundEvent::voice_join] = 997; },
         CoreError::unknown_file(997)},
        {"sound file attached", [](SettingsCase& s) { s.world.community.attachments[kSound] = {kChannel, 5}; },
         CoreError::invalid_sound()},
    };
    expect_check_order(SettingsCase{}, rows, [](SettingsCase& s) {
        return actions::update_server(s.world.community, s.actor, s.change);
    });

    // A fresh, unbroken case, read for the expected event fields.
    const SettingsCase s;
    const auto updated = actions::update_server(s.world.community, kManager, s.change);
    ASSERT_TRUE(updated.has_value());
    const ServerUpdated& e = updated.value();
    EXPECT_EQ(e.actor, kManager);
    EXPECT_EQ(e.name, "Neuer Name");
    EXPECT_EQ(e.settings.description, "Beschreibung");
    EXPECT_EQ(e.settings.icon, kIcon);
    EXPECT_EQ(e.settings.join_policy, JoinPolicy::open);
    EXPECT_EQ(e.settings.default_channel, kChannel);
    EXPECT_EQ(e.settings.upload, *s.change.upload);
    EXPECT_EQ(e.settings.max_emojis, 10u);
    EXPECT_EQ(e.settings.sounds, *s.change.sounds);
}

// An UpdateServer left empty keeps every setting and the current name; setting a field to an empty
// inner optional clears it.
TEST(UpdateServer, AbsentKeepsNullClears) {
    World w = settings_world();
    ServerSettings& current = w.community.settings;
    current.description = "alt";
    current.icon = kIcon;
    current.default_channel = kChannel;
    current.sounds = {{SoundEvent::kick, kSound}};
    current.has_password = true;
    current.max_emojis = 7;

    const auto kept = actions::update_server(w.community, kManager, UpdateServer{});
    ASSERT_TRUE(kept.has_value());
    // The event carries the whole current name and settings even though nothing changed.
    EXPECT_EQ(kept.value(), (ServerUpdated{kManager, w.community.name, current}));

    UpdateServer clear;
    clear.description = std::optional<std::string>{};
    clear.icon = std::optional<FileId>{};
    clear.default_channel = std::optional<ChannelId>{};
    clear.sounds = std::map<SoundEvent, FileId>{};
    clear.max_emojis = 0;  // accepted; existing emojis stay
    const auto cleared = actions::update_server(w.community, kManager, clear);
    ASSERT_TRUE(cleared.has_value());
    const ServerSettings& after = cleared.value().settings;
    EXPECT_EQ(after.description, std::nullopt);
    EXPECT_EQ(after.icon, std::nullopt);
    EXPECT_EQ(after.default_channel, std::nullopt);
    EXPECT_TRUE(after.sounds.empty());
    EXPECT_EQ(after.max_emojis, 0u);
    EXPECT_TRUE(after.has_password);  // only the password operation switches it
}

TEST(UpdateServer, DescriptionIsTrimmedBeforeCounting) {
    const World w = settings_world();
    struct Case {
        const char* what;
        std::string given;
        std::optional<std::string> stored;
        bool refused;
    };
    // The 450 ö take 900 bytes in UTF-8 yet pass the 500 limit, so length is not counted in bytes;
    // a description of only blanks, including U+3000, is stored as absent rather than refused.
    const Case cases[] = {
        {"150 surrounding blanks", repeat(" ", 75) + repeat("ö", 450) + repeat(" ", 75), repeat("ö", 450), false},
        {"exactly 500", repeat("x", 500), repeat("x", 500), false},
        {"only blanks", "  \u3000 ", std::nullopt, false},
        {"501 after trimming", " " + repeat("x", 501) + " ", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateServer change;
        change.description = std::optional{c.given};
        const auto result = actions::update_server(w.community, kManager, change);
        if (c.refused) {
            EXPECT_EQ(error_of(result), CoreError::description_too_long());
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result.value().settings.description, c.stored);
        }
    }
}

TEST(UpdateServer, UploadLimitsMustBeUsable) {
    struct Case {
        UploadLimits limits;
        bool valid;
    };
    const auto types = [](std::vector<std::string> t) { return UploadLimits{1, std::nullopt, std::nullopt, std::move(t)}; };
    const Case cases[] = {
        {UploadLimits{0, std::nullopt, std::nullopt, {}}, false},
        {UploadLimits{1, 0, std::nullopt, {}}, false},
        {UploadLimits{1, std::nullopt, 0, {}}, false},
        {UploadLimits{1, 1, 1, {}}, true},
        {types({"image/*", "audio/x-flac", "application/vnd.ms-excel", "a+b.c-d/e"}), true},
        {types({"image/"}), false},
        {types({"/png"}), false},
        {types({"image/png; charset=x"}), false},
        {types({"text/* /"}), false},
        {types({"*"}), false},
        {types({"*/*"}), false},
        {types({"image/png/x"}), false},
        {types({"image/p*"}), false},
        {types({"image/png", ""}), false},
    };
    const World w = settings_world();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.limits.allowed_types));
        UpdateServer change;
        change.upload = c.limits;
        const auto result = actions::update_server(w.community, kManager, change);
        EXPECT_EQ(result.has_value(), c.valid);
        // The error is read only when a refusal happened, so an unexpected success is reported
        // once, by the line above.
        if (!c.valid && !result.has_value()) {
            EXPECT_EQ(result.error(), CoreError::invalid_upload_limits());
        }
    }
}

// Sounds may be at most 1 MiB, that is 1048576 bytes inclusive, and must have an audio content
// type matched case-sensitively; another member's upload is reported as an unknown file unless the
// actor also holds MANAGE_FILES.
TEST(UpdateServer, SoundsMustBeSmallAudioTheActorMayUse) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::string type;
        UserId uploader;
        bool manages_files;
        std::optional<CoreError> refusal;
    };
    const Case cases[] = {
        {"exactly 1 MiB", 1048576, "audio/mpeg", kManager, false, std::nullopt},
        {"one byte over", 1048577, "audio/mpeg", kManager, false, CoreError::invalid_sound()},
        {"type compared exactly", 100, "audio/MPEG", kManager, false, CoreError::invalid_sound()},
        {"not audio", 100, "image/png", kManager, false, CoreError::invalid_sound()},
        {"x-flac", 100, "audio/x-flac", kManager, false, std::nullopt},
        {"another member's upload", 100, "audio/ogg", kOther, false, CoreError::unknown_file(70)},
        {"another member's upload with MANAGE_FILES", 100, "audio/ogg", kOther, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh world per case, so the MANAGE_FILES grant and file 70 do not leak into later
        // cases.
        World w = settings_world();
        if (c.manages_files) w.community.server.roles.at(kManagerRole).permissions |= Permissions::MANAGE_FILES;
        w.file(70, c.uploader, c.size, "s", c.type);
        UpdateServer change;
        change.sounds = std::map<SoundEvent, FileId>{{SoundEvent::mention, 70}};
        const auto result = actions::update_server(w.community, kManager, change);
        if (c.refusal) {
            EXPECT_EQ(error_of(result), *c.refusal);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }

    // Entries are checked in the order of the sound events, not in the order they were given.
    World w = settings_world();
    w.file(71, kManager, 100, "t", "text/plain");
    UpdateServer change;
    // The mention entry alone would be refused as invalid_sound; getting unknown_file(996) shows
    // that voice_join is checked first.
    change.sounds = std::map<SoundEvent, FileId>{{SoundEvent::mention, 71}, {SoundEvent::voice_join, 996}};
    EXPECT_EQ(error_of(actions::update_server(w.community, kManager, change)), CoreError::unknown_file(996));
}

TEST(SetServerPassword, NeedsManageServerAndOnlySwitchesTheFlag) {
    World w = settings_world();
    // Role 11 has every permission but MANAGE_SERVER and ADMINISTRATOR and is refused; role 12 has
    // ADMINISTRATOR alone and succeeds below, so ADMINISTRATOR stands in for MANAGE_SERVER.
    w.role(11, 1, Permissions{Permissions::all().bits() & ~(Permissions::MANAGE_SERVER | Permissions::ADMINISTRATOR).bits()});
    w.role(12, 1, Permissions::ADMINISTRATOR).member(4, {11}).member(5, {12});
    EXPECT_EQ(error_of(actions::set_server_password(w.community, 99, true)), CoreError::not_member());
    EXPECT_EQ(error_of(actions::set_server_password(w.community, 4, true)),
              CoreError::missing_permission(Permissions::MANAGE_SERVER));

    // The expected event differs from the current settings only in has_password.
    ServerSettings expected = w.community.settings;
    expected.has_password = true;
    EXPECT_EQ(actions::set_server_password(w.community, 5, true).value(),
              (ServerUpdated{5, w.community.name, expected}));
    // The flag is set in the world first, so switching it off is a real change from true.
    w.community.settings.has_password = true;
    expected.has_password = false;
    EXPECT_EQ(actions::set_server_password(w.community, kManager, false).value(),
              (ServerUpdated{kManager, w.community.name, expected}));
}

}  // namespace
}  // namespace corvane::core::testing
