/*
 * Tests the JSON forms of the community records: roles and overrides, categories and channels,
 * members and voice states, server settings, invitations, bans, files, emojis, moderation entries
 * and conversations. It also covers the write_* helpers that emit a single key and value into an
 * event object. Most records read from an object in any key order, skipping unknown keys, or from
 * a positional array, and they write back in one fixed key order. ChannelInfo and MemberInfo
 * accept only objects and check some keys only after the object closes, which fixes the order and
 * the position of their errors.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/src/forms/community_json.hpp"
#include "core/tests/forms_fixture.hpp"

namespace corvane::core {
namespace {

using forms_test::expect_messages;
using forms_test::expect_round_trip;
using forms_test::MessageCase;
using forms_test::read_error;
using forms_test::read_message;

// ---------------------------------------------------------------- roles and overrides

TEST(FormsRole, ColourIsWrittenLowerCaseAndReadInEitherCase) {
    // With no colour and no group, both are still written, as null, rather than left out.
    const Role plain{1, "a", std::nullopt, 0, Permissions{}, std::nullopt};
    EXPECT_EQ(json::to_json(plain), R"({"id":1,"name":"a","color":null,"position":0,"permissions":0,"group":null})");
    // Upper-case hex and a missing group key are both accepted. The write below shows the colour
    // normalised to lower case.
    auto read = json::read_json<Role>(R"({"id":1,"name":"a","color":"#FF00AB","position":2,"permissions":1})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read.value().color, (Color{255, 0, 171}));
    EXPECT_EQ(read.value().group, std::nullopt);
    EXPECT_EQ(json::to_json(read.value()),
              R"({"id":1,"name":"a","color":"#ff00ab","position":2,"permissions":1,"group":null})");
    expect_round_trip(read.value());
}

TEST(FormsRole, PermissionBitsAboveTheFlagsAreDropped) {
    // Bit 22 lies above the flags and is dropped, leaving only bit 0, which the test expects to
    // equal Permissions::VIEW_CHANNEL.
    auto role = json::read_json<Role>(R"({"id":1,"name":"a","position":0,"permissions":4194305})");  // bit 22 | bit 0
    ASSERT_TRUE(role) << role.error().text();
    EXPECT_EQ(role.value().permissions, Permissions::VIEW_CHANNEL);
    // All 64 deny bits are set and only the low 22 survive: 2^22 - 1 = 4194303, so bits 0 to 21
    // are the kept flags.
    auto override_ = json::read_json<Override>(R"({"target":{"type":"everyone"},"allow":0,"deny":18446744073709551615})");
    ASSERT_TRUE(override_) << override_.error().text();
    EXPECT_EQ(override_.value().deny.bits(), 4194303u);
}

TEST(FormsRole, ReaderErrors) {
    // A colour must be # followed by exactly six hex digits. Text with no #, with five digits or
    // with seven is refused, and the text is quoted. 4294967296 is 2^32, one past the u32 maximum.
    // A Role array needs all six positions, group included, even though the object form lets group
    // default.
    const MessageCase cases[] = {
        {R"({"id":1,"name":"a","color":"ff00ab","position":0,"permissions":0})", "ungültige Farbe ff00ab, erwartet #rrggbb"},
        {R"({"id":1,"name":"a","color":"#ff00a","position":0,"permissions":0})", "ungültige Farbe #ff00a, erwartet #rrggbb"},
        {R"({"id":1,"name":"a","color":"#ff00abc","position":0,"permissions":0})", "ungültige Farbe #ff00abc, erwartet #rrggbb"},
        // The refused text is quoted as the string held it, escapes decoded.
        {R"({"id":1,"name":"a","color":"#ff\u00e4b","position":0,"permissions":0})", "ungültige Farbe #ffäb, erwartet #rrggbb"},
        {R"({"id":1,"name":"a","color":7,"position":0,"permissions":0})", "invalid type: integer `7`, expected a string"},
        {R"({"id":1,"name":"a","position":0})", "missing field `permissions`"},
        {R"({"id":1,"name":"a","position":4294967296,"permissions":0})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"5","name":"a","position":0,"permissions":0})", "invalid type: string \"5\", expected u64"},
        {R"([1,"a",null,0,0])", "invalid length 5, expected struct Role with 6 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct Role"},
    };
    expect_messages<Role>(cases);
    // A colour error is placed after the colour value.
    EXPECT_EQ(read_error<Role>(R"({"id":1,"name":"a","color":"ff00ab"})"),
              "ungültige Farbe ff00ab, erwartet #rrggbb at line 1 column 36");
}

TEST(FormsOverride, TargetsAreAdjacentlyTagged) {
    // An empty list writes as [].
    EXPECT_EQ(json::to_json(std::vector<Override>{}), "[]");
    const std::vector<Override> list = {
        Override{OverrideTarget::everyone(), Permissions{1}, Permissions{2}},
        Override{OverrideTarget::role(3), Permissions{}, Permissions{}},
        Override{OverrideTarget::member(4), Permissions{}, Permissions{}},
    };
    // OverrideTarget is written adjacently tagged: type holds the variant and id holds the
    // content. everyone has no id key at all.
    EXPECT_EQ(json::to_json(list),
              R"([{"target":{"type":"everyone"},"allow":1,"deny":2},{"target":{"type":"role","id":3},"allow":0,"deny":0},)"
              R"({"target":{"type":"member","id":4},"allow":0,"deny":0}])");
    struct Case {
        std::string_view json;
        OverrideTarget target;
    };
    // Reading is looser: key order is free, unknown keys are skipped, everyone accepts an explicit
    // null id, and the two-element array form [type, id] is accepted.
    const Case reads[] = {
        {R"({"type":"everyone","id":null})", OverrideTarget::everyone()},
        {R"({"id":7,"type":"member"})", OverrideTarget::member(7)},
        {R"({"type":"role","x":[1],"id":2})", OverrideTarget::role(2)},
        {R"(["role",9])", OverrideTarget::role(9)},
        {R"(["everyone",null])", OverrideTarget::everyone()},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.json);
        auto read = json::read_json<OverrideTarget>(c.json);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read.value(), c.target);
    }
    // everyone refuses any non-null id, a repeated type key is refused, and a one-element array
    // lacks the content position.
    const MessageCase errors[] = {
        {R"({"type":"everyone","id":5})", "invalid type: integer `5`, expected unit variant OverrideTarget::Everyone"},
        {R"({"type":"role"})", "missing field `id`"},
        {R"({"id":1})", "missing field `type`"},
        {R"({"type":"group","id":1})", "unknown variant `group`, expected one of `everyone`, `role`, `member`"},
        {R"({"type":"role","type":"role","id":1})", "duplicate field `type`"},
        {R"(["role"])", "invalid length 1, expected adjacently tagged enum OverrideTarget"},
    };
    expect_messages<OverrideTarget>(errors);
}

TEST(FormsRole, EventEntries) {
    std::string out;
    json::Writer w{out};
    w.begin_object();
    // The writer does not refuse repeated keys: positions is written twice into the same object.
    // Emitting each key only once is up to the caller.
    json::write_type_tag(w, "roles_reordered");
    write_role_positions(w, {});
    write_overrides(w, {});
    write_role_positions(w, {RolePosition{3, 1}});
    write_role(w, Role{1, "a", std::nullopt, 0, Permissions{}, std::nullopt});
    w.end_object();
    EXPECT_EQ(out, R"({"type":"roles_reordered","positions":[],"overrides":[],"positions":[{"role":3,"position":1}],)"
                   R"("role":{"id":1,"name":"a","color":null,"position":0,"permissions":0,"group":null}})");
}

// ---------------------------------------------------------------- categories and channels

TEST(FormsChannel, ReadsTheFlatObjectInAnyKeyOrder) {
    // Key order is free, and unknown keys in the channel, the override and its target are all
    // ignored. The deny value is bit 23 alone, so deny reads as empty.
    auto read = json::read_json<ChannelInfo>(
        R"({"position":3,"overrides":[{"deny":8388608,"target":{"id":2,"type":"role","extra":1},"allow":1,"x":0}],)"
        R"("kind":"voice","extra":{"a":[]},"id":9,"name":"v"})");
    ASSERT_TRUE(read) << read.error().text();
    ChannelInfo expected;
    expected.id = 9;
    expected.overrides = {Override{OverrideTarget::role(2), Permissions{1}, Permissions{}}};  // bit 23 dropped
    expected.name = "v";
    expected.kind = ChannelKind::voice;
    expected.position = 3;
    EXPECT_EQ(read.value(), expected);
    expect_round_trip(read.value());

    // category and position may be left out, reading as no category and 0. id, name, kind and
    // overrides may not.
    auto minimal = json::read_json<ChannelInfo>(R"({"id":1,"overrides":[],"name":"a","kind":"text"})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    EXPECT_EQ(minimal.value().category, std::nullopt);
    EXPECT_EQ(minimal.value().position, 0u);
}

TEST(FormsChannel, ReaderErrorsInTheirOrder) {
    // ChannelInfo refuses the array form outright. Missing fields are reported name, then kind,
    // then id, then overrides, so name and kind are checked while scanning and id and overrides
    // afterwards. With both id and name repeated, name is reported first. Too-long nested arrays
    // say "elements in sequence" instead of naming the struct.
    const MessageCase cases[] = {
        {R"([1,null,[],"a","text",0])", "invalid type: sequence, expected struct ChannelInfo"},
        {R"({"overrides":[]})", "missing field `name`"},  // direct keys before held ones
        {R"({"name":"a","overrides":[]})", "missing field `kind`"},
        {R"({"name":"a","kind":"text"})", "missing field `id`"},
        {R"({"id":1,"name":"a","kind":"text"})", "missing field `overrides`"},
        {R"({"id":1,"id":1,"name":"a","name":"b","kind":"text"})", "duplicate field `name`"},
        {R"({"id":1,"id":1,"overrides":[],"name":"a","kind":"text"})", "duplicate field `id`"},
        {R"({"id":1,"overrides":null,"name":"a","kind":"text"})", "invalid type: null, expected a sequence"},
        {R"({"id":1,"overrides":[],"name":"a","kind":"Voice"})", "unknown variant `Voice`, expected `text` or `voice`"},
        {R"({"id":1,"overrides":[[{"type":"everyone"},0,0,0]],"name":"a","kind":"text"})",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"id":1,"overrides":[{"target":["role",1,2],"allow":0,"deny":0}],"name":"a","kind":"text"})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"id":1,"overrides":[5],"name":"a","kind":"text"})", "invalid type: integer `5`, expected struct Override"},
        {R"({"id":1,"overrides":[{"target":{"type":"everyone","id":5},"allow":0,"deny":0}],"name":"a","kind":"text"})",
         "invalid type: integer `5`, expected unit variant OverrideTarget::Everyone"},
    };
    expect_messages<ChannelInfo>(cases);
    // Errors of the held part are placed after the closing brace.
    EXPECT_EQ(read_error<ChannelInfo>(R"({"name":"a","kind":"text"})"), "missing field `id` at line 1 column 26");
}

TEST(FormsCategory, PositionDefaultsInBothForms) {
    // position is written even though it defaults when read.
    EXPECT_EQ(json::to_json(Category{4, "Text", 2}), R"({"id":4,"name":"Text","position":2})");
    // Keys reversed and position left out: position defaults to 0.
    auto object = json::read_json<Category>(R"({"name":"a","id":3})");
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(object.value(), (Category{3, "a", 0}));
    // The array form may also stop after name, with the default filling position. [3] stops too
    // early, and a fourth element counts as trailing characters.
    auto array = json::read_json<Category>(R"([3,"a"])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array.value(), (Category{3, "a", 0}));
    const MessageCase errors[] = {
        {R"({"name":"a"})", "missing field `id`"},
        {R"([3])", "invalid length 1, expected struct Category with 3 elements"},
        {R"([3,"a",0,1])", "trailing characters"},
        {R"(null)", "invalid type: null, expected struct Category"},
    };
    expect_messages<Category>(errors);
}

TEST(FormsStructure, EventEntries) {
    std::string out;
    json::Writer w{out};
    w.begin_object();
    // write_category writes null for no category. write_channels keeps the given order, 12 then 5,
    // rather than sorting.
    write_category(w, std::nullopt);
    write_category(w, 4);
    write_channel_kind(w, ChannelKind::voice);
    write_categories(w, {});
    write_channels(w, {12, 5});
    w.end_object();
    EXPECT_EQ(out, R"({"category":null,"category":4,"kind":"voice","categories":[],"channels":[12,5]})");
}

// ---------------------------------------------------------------- members

TEST(FormsMember, FlagsAndAvatarAreLeftOutWhenUnset) {
    MemberInfo plain;
    plain.user = 3;
    plain.profile.username = "a";
    // A default MemberInfo still writes assignments as [] and writes display_name and about as
    // null. It leaves out the muted and deafened flags and the avatar.
    EXPECT_EQ(json::to_json(plain),
              R"({"user":3,"assignments":[],"profile":{"username":"a","display_name":null,"about":null,"bot":false}})");
    MemberInfo deafened = plain;
    deafened.server_deafened = true;
    deafened.assignments = {RoleAssignment{2, Scope::category(4)}};
    // server_deafened appears only once true, after profile. A category scope carries its id just
    // as a channel scope does.
    EXPECT_EQ(json::to_json(deafened),
              R"({"user":3,"assignments":[{"role":2,"scope":{"type":"category","id":4}}],)"
              R"("profile":{"username":"a","display_name":null,"about":null,"bot":false},"server_deafened":true})");
    expect_round_trip(deafened);
}

TEST(FormsMember, ReadsHeldPartsAndDefaults) {
    // Assignments in array form [role, [scope, id]] mix with object form in either key order. A
    // false server_muted, a four-element profile array without avatar, and an unknown key all
    // read.
    auto read = json::read_json<MemberInfo>(
        R"({"assignments":[[2,["channel",5]],{"scope":{"id":4,"type":"category"},"role":3},)"
        R"({"role":1,"scope":{"type":"server","id":null}}],"server_muted":false,)"
        R"("profile":["a",null,"hi",true],"user":7,"other":1})");
    ASSERT_TRUE(read) << read.error().text();
    MemberInfo expected;
    expected.user = 7;
    expected.assignments = {RoleAssignment{2, Scope::channel(5)}, RoleAssignment{3, Scope::category(4)},
                            RoleAssignment{1, Scope::server()}};
    expected.profile = Profile{"a", std::nullopt, "hi", true, std::nullopt};
    EXPECT_EQ(read.value(), expected);
}

TEST(FormsMember, ReaderErrorsInTheirOrder) {
    // Like ChannelInfo, MemberInfo refuses arrays and reports missing fields in a fixed order:
    // profile, then user, then assignments. A Profile array needs four or five positions, bot
    // being the last required one. Too-long nested arrays say "elements in sequence", while
    // too-short ones name the struct.
    const MessageCase cases[] = {
        {R"([7,[],{"username":"a","bot":false}])", "invalid type: sequence, expected struct MemberInfo"},
        {R"({"assignments":[]})", "missing field `profile`"},
        {R"({"profile":{"username":"a","bot":false}})", "missing field `user`"},
        {R"({"user":1,"profile":{"username":"a","bot":false}})", "missing field `assignments`"},
        {R"({"user":1,"assignments":null,"profile":{"username":"a","bot":false}})",
         "invalid type: null, expected a sequence"},
        {R"({"user":1,"assignments":[],"profile":{"username":"a"}})", "missing field `bot`"},
        {R"({"user":1,"assignments":[],"profile":["a",null,null]})",
         "invalid length 3, expected struct Profile with 5 elements"},
        {R"({"user":1,"assignments":[],"profile":["a",null,null,false,null,1]})", "trailing characters"},
        {R"({"user":1,"assignments":[],"profile":7})", "invalid type: integer `7`, expected struct Profile"},
        {R"({"user":1,"assignments":[],"profile":{"username":"a","bot":false},"server_muted":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"user":1,"assignments":[[1,{"type":"server"},3]],"profile":{"username":"a","bot":false}})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"user":1,"assignments":[[1]],"profile":{"username":"a","bot":false}})",
         "invalid length 1, expected struct RoleAssignment with 2 elements"},
        {R"({"user":1,"assignments":["x"],"profile":{"username":"a","bot":false}})",
         "invalid type: string \"x\", expected struct RoleAssignment"},
        {R"({"user":1,"assignments":[{"scope":{"type":"server"}}],"profile":{"username":"a","bot":false}})",
         "missing field `role`"},
        {R"({"user":1,"assignments":[{"role":1,"scope":{"type":"channel"}}],"profile":{"username":"a","bot":false}})",
         "missing field `id`"},
        {R"({"user":1,"assignments":[{"role":1,"scope":{"type":"server","id":3}}],"profile":{"username":"a","bot":false}})",
         "invalid type: integer `3`, expected unit variant Scope::Server"},
        {R"({"user":1,"assignments":[{"role":1,"scope":{"type":"guild"}}],"profile":{"username":"a","bot":false}})",
         "unknown variant `guild`, expected one of `server`, `channel`, `category`"},
        {R"({"user":1,"assignments":[{"role":1,"scope":["channel"]}],"profile":{"username":"a","bot":false}})",
         "invalid length 1, expected adjacently tagged enum Scope"},
        {R"({"user":1,"assignments":[{"role":1,"scope":["channel",1,2]}],"profile":{"username":"a","bot":false}})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"user":1,"assignments":[{"role":1,"scope":5}],"profile":{"username":"a","bot":false}})",
         "invalid type: integer `5`, expected adjacently tagged enum Scope"},
    };
    expect_messages<MemberInfo>(cases);
}

TEST(FormsVoiceState, StreamAndVideoDefaultToFalseAndUserIsSkipped) {
    const VoiceState quiet{12, true, false, false, false};
    // user is accepted and ignored. Three elements suffice because self_stream and self_video
    // default to false.
    for (const std::string_view text : {std::string_view{R"({"channel":12,"self_muted":true,"self_deafened":false})"},
                                        std::string_view{R"([12,true,false])"},
                                        std::string_view{R"({"user":7,"channel":12,"self_muted":true,"self_deafened":false})"}}) {
        SCOPED_TRACE(text);
        auto read = json::read_json<VoiceState>(text);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read.value(), quiet);
    }
    // Two elements stop before self_deafened, which has no default. Six exceed the five positions.
    const MessageCase errors[] = {
        {R"({"channel":12,"self_deafened":false})", "missing field `self_muted`"},
        {R"([12,true])", "invalid length 2, expected struct VoiceState with 5 elements"},
        {R"([12,true,false,false,false,false])", "trailing characters"},
    };
    expect_messages<VoiceState>(errors);
}

// ---------------------------------------------------------------- settings

TEST(FormsSettings, DefaultsAreWrittenWholeAndReadFromNothing) {
    // 26214400 is 25 × 1024 × 1024, the default max_file_size. Every setting is written even at
    // its default, and sounds is written as an empty object.
    constexpr std::string_view kDefaults =
        R"({"description":null,"icon":null,"join_policy":"invite","has_password":false,"default_channel":null,)"
        R"("upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":null,"allowed_types":[]},)"
        R"("max_emojis":200,"sounds":{}})";
    EXPECT_EQ(json::to_json(ServerSettings{}), kDefaults);
    // Every field has a default, so an empty object reads as ServerSettings{}.
    auto empty = json::read_json<ServerSettings>("{}");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty.value(), ServerSettings{});
    // A short array fills positions in written order, description then icon, and the rest keep
    // their defaults.
    auto short_array = json::read_json<ServerSettings>(R"(["d",7])");
    ASSERT_TRUE(short_array) << short_array.error().text();
    EXPECT_EQ(short_array.value().icon, 7u);
    EXPECT_EQ(short_array.value().max_emojis, 200u);

    // UploadLimits on its own also defaults every key missing from the object.
    auto upload = json::read_json<UploadLimits>(R"({"allowed_types":["image/*"]})");
    ASSERT_TRUE(upload) << upload.error().text();
    EXPECT_EQ(upload.value().max_file_size, 26214400u);
    EXPECT_EQ(upload.value().max_storage, std::nullopt);

    ServerSettings set;
    set.description = "d";
    set.join_policy = JoinPolicy::open;
    set.upload.max_storage = 5;
    set.upload.allowed_types = {"image/png", "audio/*"};
    set.sounds = {{SoundEvent::mention, 1}, {SoundEvent::kick, 2}, {SoundEvent::voice_join, 3}};
    // Sounds were inserted as mention, kick, voice_join but are written voice_join, kick, mention,
    // the same order as the variant list in the unknown-variant error below.
    EXPECT_EQ(json::to_json(set),
              R"({"description":"d","icon":null,"join_policy":"open","has_password":false,"default_channel":null,)"
              R"("upload":{"max_file_size":26214400,"max_storage":5,"max_user_storage":null,"allowed_types":["image/png","audio/*"]},)"
              R"("max_emojis":200,"sounds":{"voice_join":3,"kick":2,"mention":1}})");
    expect_round_trip(set);
}

TEST(FormsSettings, ReaderErrors) {
    // An empty message means the input reads. join_policy also accepts the object form naming the
    // variant, and a repeated sound key is accepted. Variant names are case-sensitive, and null is
    // refused even where the field has a default.
    const MessageCase cases[] = {
        {R"({"join_policy":"Open"})", "unknown variant `Open`, expected one of `invite`, `password`, `open`"},
        {R"({"join_policy":{"open":null}})", ""},
        {R"({"sounds":{"join":1}})",
         "unknown variant `join`, expected one of `voice_join`, `voice_leave`, `connected`, `disconnected`, `mute`, "
         "`unmute`, `deafen`, `undeafen`, `member_join`, `kick`, `ban`, `mention`"},
        {R"({"sounds":{"kick":1,"kick":2}})", ""},
        {R"({"max_emojis":null})", "invalid type: null, expected u32"},
        {R"({"has_password":null})", "invalid type: null, expected a boolean"},
        {R"({"description":null,"description":"x"})", "duplicate field `description`"},
    };
    expect_messages<ServerSettings>(cases);
    // For a repeated sound key, the later value wins.
    auto later = json::read_json<ServerSettings>(R"({"sounds":{"kick":1,"kick":2}})");
    ASSERT_TRUE(later);
    EXPECT_EQ(later.value().sounds.at(SoundEvent::kick), 2u);
}

TEST(FormsSettings, EntriesAndNullableFileId) {
    // The field writers emit into an object the caller opened, so they combine with plain key and
    // string calls.
    std::string out;
    json::Writer w{out};
    w.begin_object();
    w.key("status");
    w.string("ok");
    w.key("version");
    w.string("0.4.0");
    serialize_protocol_version_field(w, 1);
    w.end_object();
    EXPECT_EQ(out, R"({"status":"ok","version":"0.4.0","protocol_version":1})");

    std::string info;
    json::Writer iw{info};
    iw.begin_object();
    serialize_join_policy_field(iw, JoinPolicy::password);
    write_settings(iw, ServerSettings{});
    iw.end_object();
    // Only the first 46 characters are compared: join_policy, then the start of the settings
    // object under the key settings.
    EXPECT_EQ(info.substr(0, 46), R"({"join_policy":"password","settings":{"descrip)");

    struct Case {
        std::string_view json;
        Clearable<FileId> icon;
    };
    // null reads as a Clearable built from an empty optional, and a number reads as one holding
    // that id.
    const Case cases[] = {{"null", Clearable<FileId>{std::optional<FileId>{}}}, {"7", Clearable<FileId>{FileId{7}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        json::Reader r{c.json};
        Clearable<FileId> icon;
        ASSERT_TRUE(de_nullable_file_id(r, icon));
        EXPECT_EQ(icon, c.icon);
    }
    // A quoted number is refused, and the Reader keeps the error for error().
    json::Reader bad{R"("7")"};
    Clearable<FileId> icon;
    EXPECT_FALSE(de_nullable_file_id(bad, icon));
    EXPECT_EQ(bad.error().message, "invalid type: string \"7\", expected u64");
}

// ---------------------------------------------------------------- invitations and bans

TEST(FormsInvite, OptionalsAreNullAndTheArrayNeedsEveryPosition) {
    const Invite invite{1, "AbCd", 2, 3, std::nullopt, std::nullopt, 0, std::nullopt};
    // Unset optionals are all written as null, never left out.
    EXPECT_EQ(json::to_json(invite),
              R"({"id":1,"prefix":"AbCd","creator":2,"created_ms":3,"expires_ms":null,"max_uses":null,"uses":0,"role":null})");
    // The object may omit expires_ms, max_uses and role, and its unknown code key is skipped. The
    // array form must give every position, null included.
    for (const std::string_view text :
         {std::string_view{R"({"id":1,"prefix":"AbCd","creator":2,"created_ms":3,"uses":0,"code":"secret"})"},
          std::string_view{R"([1,"AbCd",2,3,null,null,0,null])"}}) {
        SCOPED_TRACE(text);
        auto read = json::read_json<Invite>(text);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read.value(), invite);
    }
    expect_round_trip(Invite{1, "x", 2, 3, 4, 0, 9, 5});  // uses above max_uses is no business of the form
    // Seven elements stop before role, so the array form has no defaults for the optionals. A
    // value above 2^32 - 1 and a negative max_uses are both refused as outside u32.
    const MessageCase errors[] = {
        {R"([1,"AbCd",2,3,null,null,0])", "invalid length 7, expected struct Invite with 8 elements"},
        {R"({"id":1,"prefix":"p","creator":2,"created_ms":3,"uses":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"id":1,"prefix":"p","creator":2,"created_ms":3,"max_uses":-1,"uses":0})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"id":1,"prefix":"p","creator":2,"created_ms":3})", "missing field `uses`"},
    };
    expect_messages<Invite>(errors);
}

TEST(FormsBan, ReasonIsNullWhenAbsent) {
    // reason may be absent when read but is written as null.
    auto read = json::read_json<Ban>(R"({"user":8,"username":"m","actor":1,"created_ms":5})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(json::to_json(read.value()), R"({"user":8,"username":"m","actor":1,"reason":null,"created_ms":5})");
    expect_round_trip(Ban{8, "m", 1, "spam", 5});
    EXPECT_EQ(read_message<Ban>(R"({"user":8,"created_ms":5})"), "missing field `username`");
    EXPECT_EQ(read_message<Ban>(R"([8,"m",1,null])"), "invalid length 4, expected struct Ban with 5 elements");

    std::string out;
    json::Writer w{out};
    // Empty lists write as [], and the writer separates the two top-level values with a comma.
    serialize_invites(w, {});
    serialize_bans(w, {});
    EXPECT_EQ(out, "[],[]");
}

// ---------------------------------------------------------------- files, emojis, log, conversations

TEST(FormsFile, AllPositionsRequiredAndNumbersChecked) {
    const FileMeta file{1, 2, "a.png", "image/png", 0, "ab", 9};
    // A size of 0 and a short sha256 text round-trip: the form checks types, not content.
    expect_round_trip(file);
    auto array = json::read_json<FileMeta>(R"([1,2,"a.png","image/png",0,"ab",9])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array.value(), file);
    // size must be a non-negative integer; -1 and 1.5 are both refused as u64.
    const MessageCase errors[] = {
        {R"([1,2,"a.png","image/png",0,"ab"])", "invalid length 6, expected struct FileMeta with 7 elements"},
        {R"({"id":1,"uploader":2,"name":"a","content_type":"t","size":-1,"sha256":"x","created_ms":1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"id":1,"uploader":2,"name":"a","content_type":"t","size":1.5,"sha256":"x","created_ms":1})",
         "invalid type: floating point `1.5`, expected u64"},
    };
    expect_messages<FileMeta>(errors);
}

// animated has no default: the object without it and the four-element array both fail, while the
// full five-element array reads.
TEST(FormsEmoji, AnimatedHasNoDefault) {
    expect_round_trip(Emoji{1, "party", 2, true, 3});
    EXPECT_EQ(read_message<Emoji>(R"({"id":1,"name":"p","file":2,"creator":3})"), "missing field `animated`");
    EXPECT_EQ(read_message<Emoji>(R"([1,"p",2,true])"), "invalid length 4, expected struct Emoji with 5 elements");
    EXPECT_EQ(read_message<Emoji>(R"([1,"p",2,true,3])"), "");
}

TEST(FormsModerationEntry, ReasonIsLeftOutWhenAbsent) {
    const ModerationEntry entry{ModerationAction::disconnect, 2, "bob", 1, std::nullopt, 7};
    // A missing reason is left out entirely, unlike Ban, which writes null.
    EXPECT_EQ(json::to_json(entry), R"({"action":"disconnect","user":2,"username":"bob","actor":1,"created_ms":7})");
    expect_round_trip(entry);
    expect_round_trip(ModerationEntry{ModerationAction::unban, 2, "bob", 1, "ok", 7});
    // The action may also be an object naming the variant, and an explicit null reason reads as
    // absent.
    auto with_null = json::read_json<ModerationEntry>(
        R"({"action":{"kick":null},"user":2,"username":"bob","actor":1,"reason":null,"created_ms":7})");
    ASSERT_TRUE(with_null) << with_null.error().text();
    EXPECT_EQ(with_null.value().reason, std::nullopt);
    EXPECT_EQ(with_null.value().action, ModerationAction::kick);
    // An integer in the action position gives only the bare message "expected value".
    const MessageCase errors[] = {
        {R"(["ban",2,"bob",1])", "invalid length 5, expected struct ModerationEntry with 6 elements"},
        {R"(["Ban",2,"bob",1,null,7])", "unknown variant `Ban`, expected one of `kick`, `disconnect`, `ban`, `unban`"},
        {R"([5,2,"bob",1,null,7])", "expected value"},
    };
    expect_messages<ModerationEntry>(errors);
}

TEST(FormsConversation, TitleLeftOutAndEpochDefaults) {
    const Conversation untitled{5, {}, std::nullopt, 0};
    // There is no title key when untitled, and epoch is written even at 0. Members are kept as
    // given, duplicates included.
    EXPECT_EQ(json::to_json(untitled), R"({"id":5,"members":[],"epoch":0})");
    EXPECT_EQ(json::to_json(Conversation{5, {1, 1}, "t", 3}), R"({"id":5,"members":[1,1],"title":"t","epoch":3})");
    expect_round_trip(Conversation{5, {1, 1}, "t", 3});
    // Without epoch or title, all three forms read the same. The array may stop after members or
    // give a null title.
    for (const std::string_view text : {std::string_view{R"({"id":5,"members":[]})"}, std::string_view{R"([5,[]])"},
                                        std::string_view{R"([5,[],null])"}}) {
        SCOPED_TRACE(text);
        auto read = json::read_json<Conversation>(text);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read.value(), untitled);
    }
    // members is required, and [5] stops before it.
    EXPECT_EQ(read_message<Conversation>(R"({"id":5})"), "missing field `members`");
    EXPECT_EQ(read_message<Conversation>(R"([5])"), "invalid length 1, expected struct Conversation with 4 elements");
}

TEST(FormsCommunityRecords, EventEntries) {
    std::string out;
    json::Writer w{out};
    // Each write_* helper writes a key named after its record, followed by the same object shown
    // for that record's standalone form in the other tests.
    w.begin_object();
    json::write_type_tag(w, "file_uploaded");
    write_file(w, FileMeta{1, 2, "a", "t", 3, "x", 4});
    write_emoji(w, Emoji{1, "e", 2, false, 3});
    write_conversation(w, Conversation{5, {1}, std::nullopt, 0});
    write_invite(w, Invite{1, "p", 2, 3, std::nullopt, std::nullopt, 0, std::nullopt});
    write_ban(w, Ban{8, "m", 1, std::nullopt, 5});
    write_profile(w, Profile{"a", std::nullopt, std::nullopt, false, std::nullopt});
    write_assignment(w, RoleAssignment{1, Scope::server()});
    w.end_object();
    EXPECT_EQ(out,
              R"({"type":"file_uploaded","file":{"id":1,"uploader":2,"name":"a","content_type":"t","size":3,"sha256":"x",)"
              R"("created_ms":4},"emoji":{"id":1,"name":"e","file":2,"animated":false,"creator":3},)"
              R"("conversation":{"id":5,"members":[1],"epoch":0},)"
              R"("invite":{"id":1,"prefix":"p","creator":2,"created_ms":3,"expires_ms":null,"max_uses":null,"uses":0,"role":null},)"
              R"("ban":{"user":8,"username":"m","actor":1,"reason":null,"created_ms":5},)"
              R"("profile":{"username":"a","display_name":null,"about":null,"bot":false},)"
              R"("assignment":{"role":1,"scope":{"type":"server"}}})");
}

}  // namespace
}  // namespace corvane::core
