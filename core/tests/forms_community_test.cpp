/*
 * Tests how a Community is stored as JSON and how a CommunityView is written. The small_community
 * fixture must produce kSmallCommunityText exactly and read back equal, and an empty community
 * shows the default settings. Reading tolerates missing optional keys, accepts a positional array
 * form, and lets a repeated map key overwrite the earlier one. Each malformed input has a fixed
 * message, with a line and column when the error sits inside the text. The view tests fix the
 * order and shape of serialize_view's output and compare the owner's view_for result with a
 * hand-built view.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/src/forms/community_json.hpp"
#include "core/src/view.hpp"
#include "core/tests/forms_fixture.hpp"

namespace corvane::core {
namespace {

using forms_test::kSmallCommunityText;
using forms_test::MessageCase;
using forms_test::read_error;
using forms_test::read_message;
using forms_test::small_community;

// Writing the read-back value again gives the same text, so the stored form is stable across a
// load and save.
TEST(FormsCommunity, StoredTextIsExactAndReadsBackToTheSameCommunity) {
    const Community community = small_community();
    EXPECT_EQ(serialize_community(community), kSmallCommunityText);
    auto read = deserialize_community(kSmallCommunityText);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read.value(), community);
    EXPECT_EQ(serialize_community(read.value()), kSmallCommunityText);
}

// With no conversations the "conversations" key is left out entirely, while moderation_log is
// written as an empty array. The defaults show join_policy "invite", max_file_size 26214400 and
// max_emojis 200.
TEST(FormsCommunity, NewInstanceHasNoConversationsKeyAndAnEmptyLog) {
    const Community fresh = Community::empty("Neu");
    const std::string text = serialize_community(fresh);
    EXPECT_EQ(text,
              R"({"name":"Neu","server":{"owner":0,"roles":{},"category_overrides":{}},"default_role":null,)"
              R"("categories":{},"channels":{},"members":{},"voice_states":{},"settings":{"description":null,)"
              R"("icon":null,"join_policy":"invite","has_password":false,"default_channel":null,"upload":)"
              R"({"max_file_size":26214400,"max_storage":null,"max_user_storage":null,"allowed_types":[]},)"
              R"("max_emojis":200,"sounds":{}},"invites":{},"bans":{},"files":{},"emojis":{},"attachments":{},)"
              R"("moderation_log":[]})");
    auto read = deserialize_community(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read.value(), fresh);
    EXPECT_EQ(serialize_community(read.value()), text);
}

TEST(FormsCommunity, OptionalKeysMayBeMissingOnReading) {
    // No default_role, moderation_log, conversations or category_overrides; "settings" is {}.
    auto read = deserialize_community(
        R"({"name":"n","server":{"owner":0,"roles":{}},"categories":{},"channels":{},"members":{},)"
        R"("voice_states":{},"settings":{},"invites":{},"bans":{},"files":{},"emojis":{},"attachments":{}})");
    // An empty settings object reads as the default settings, and a server without
    // category_overrides reads as having none. The result therefore equals Community::empty("n").
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read.value(), Community::empty("n"));
}

// Thirteen positional elements run from name through attachments in the object's key order. They
// are name, server as [owner, roles], default_role, then nine maps from categories through emojis
// with settings as the fifth, then attachments. The last two fields may be left off, though a
// short array's error still asks for 15.
TEST(FormsCommunity, ArrayFormTakesFieldsInOrder) {
    auto read = deserialize_community(
        R"(["n",[0,{}],null,{},{},{},{},{},{},{},{},{},{"9":[5,20]}])");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read.value().attachments.at(9), (AttachmentRef{5, 20}));
}

// The "9" key appears twice in attachments and the later [3,4] wins. Member key "5" holds a record
// for user 6 and is kept as read.
TEST(FormsCommunity, RepeatedIdReplacesAndKeysAreNotComparedWithRecords) {
    auto read = deserialize_community(
        R"({"name":"n","server":{"owner":0,"roles":{}},"categories":{},"channels":{},)"
        R"("members":{"5":{"user":6,"assignments":[],"profile":{"username":"a","bot":false}}},)"
        R"("voice_states":{},"settings":{},"invites":{},"bans":{},"files":{},"emojis":{},)"
        R"("attachments":{"9":[1,2],"9":[3,4]}})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read.value().members.at(5).user, 6u);
    EXPECT_EQ(read.value().attachments.at(9), (AttachmentRef{3, 4}));
}

// These are the keys between server and attachments, all empty, so each case can either close the
// object or add its own attachments.
constexpr std::string_view kRest =
    R"("categories":{},"channels":{},"members":{},"voice_states":{},"settings":{},"invites":{},"bans":{},"files":{},"emojis":{})";

TEST(FormsCommunity, ReaderErrors) {
    const std::string server = R"("server":{"owner":0,"roles":{}},)";
    const std::string head = R"({"name":"n",)" + server + std::string(kRest);
    // A missing server is reported even though later fields are also missing. Map keys must be
    // quoted integers without leading zeros, and an attachment must be exactly a two-element
    // array.
    const std::string cases[][2] = {
        {R"({"name":"n","categories":{}})", "missing field `server`"},  // server before files
        {head + R"(,"attachments":{"9":[5]}})", "invalid length 1, expected a tuple of size 2"},
        {head + R"(,"attachments":{"9":5}})", "invalid type: integer `5`, expected a tuple of size 2"},
        {head + R"(,"attachments":{"9":[5,6,7]}})", "trailing characters"},
        {head + R"(,"attachments":{"09":[5,6]}})", "invalid number"},
        {head + R"(,"attachments":{"":[5,6]}})", "invalid value: expected key to be a number in quotes"},
        {head + R"(,"attachments":{"1.5":[5,6]}})", "invalid type: floating point `1.5`, expected u64"},
        {head + "}", "missing field `attachments`"},
        {R"({"name":"n","default_role":null,"default_role":null})", "duplicate field `default_role`"},
        {R"({"name":"n","server":{"roles":{}}})", "missing field `owner`"},
        {R"({"name":"n","server":{"owner":null,"roles":{}}})", "invalid type: null, expected u64"},
        {R"({"name":"n","server":{"owner":0}})", "missing field `roles`"},
        {R"(["n"])", "invalid length 1, expected struct Community with 15 elements"},
        {R"([0])", "invalid length 1, expected struct Server with 3 elements"},
        {R"("n")", "invalid type: string \"n\", expected struct Community"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        // The array cases of Server are read as a community's "server".
        const std::string text = c[0] == R"([0])" ? R"(["n",[0]])" : c[0];
        EXPECT_EQ(read_message<Community>(text), c[1]);
    }
}

TEST(FormsCommunity, ErrorsInsideTheTextCarryTheirPlace) {
    // A role's colour fails the whole community, placed where the role object closes.
    const std::string text = "{\"name\":\"n\",\n\"server\":{\"owner\":0,\"roles\":{\"1\":"
                             "{\"id\":1,\"name\":\"r\",\"color\":\"ff00ab\",\"position\":0,\"permissions\":0}}}}";
    EXPECT_EQ(read_error<Community>(text), "ungültige Farbe ff00ab, erwartet #rrggbb at line 2 column 68");
}

// The view is built by hand from the fixture in the order it should list things: role 3 before
// role 2, channel 5 before 12, then members 1 and 7. The voice state is written out directly.
CommunityView small_view() {
    const Community c = small_community();
    CommunityView view;
    view.name = c.name;
    view.owner = c.server.owner;
    view.default_role = c.default_role;
    view.roles = {c.server.roles.at(3), c.server.roles.at(2)};
    view.categories = {c.categories.at(4)};
    view.category_overrides = {CategoryOverrides{4, c.server.category_overrides.at(4)}};
    view.channels = {c.channels.at(5), c.channels.at(12)};
    view.members = {c.members.at(1), c.members.at(7)};
    view.voice_states = {MemberVoiceState{7, 12, true, false, false, false}};
    view.settings = c.settings;
    view.emojis = {c.emojis.at(40)};
    view.invites = {c.invites.at(30)};
    view.bans = {c.bans.at(8)};
    view.files = {c.files.at(20)};
    view.conversations = {c.conversations.at(60)};
    return view;
}

TEST(FormsCommunity, ViewWritesArraysInTheViewsOrder) {
    const CommunityView view = small_view();
    // "avatar" and "server_muted" appear only on member 7, so member 1 gets no such keys rather
    // than null or false. The role "group" and the other optional fields are written as null, and
    // colours carry their '#'.
    EXPECT_EQ(serialize_view(view),
              R"({"name":"Corvane","owner":1,"default_role":2,"roles":[)"
              R"({"id":3,"name":"Mod","color":"#ff00ab","position":1,"permissions":4160,"group":9},)"
              R"({"id":2,"name":"Mitglied","color":null,"position":0,"permissions":3,"group":null}],)"
              R"("categories":[{"id":4,"name":"Text","position":0}],)"
              R"("category_overrides":[{"category":4,"overrides":[{"target":{"type":"everyone"},"allow":0,"deny":1}]}],)"
              R"("channels":[{"id":5,"category":4,"overrides":[{"target":{"type":"role","id":3},"allow":4,"deny":0}],)"
              R"("name":"allgemein","kind":"text","position":0},)"
              R"({"id":12,"category":null,"overrides":[],"name":"Lobby","kind":"voice","position":1}],)"
              R"("members":[{"user":1,"assignments":[{"role":2,"scope":{"type":"server"}}],)"
              R"("profile":{"username":"alice","display_name":null,"about":null,"bot":false}},)"
              R"({"user":7,"assignments":[{"role":3,"scope":{"type":"channel","id":5}}],)"
              R"("profile":{"username":"robo","display_name":"Robo","about":"piep","bot":true,"avatar":20},"server_muted":true}],)"
              R"("voice_states":[{"user":7,"channel":12,"self_muted":true,"self_deafened":false,"self_stream":false,"self_video":false}],)"
              R"("settings":{"description":null,"icon":null,"join_policy":"invite","has_password":false,"default_channel":null,)"
              R"("upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":null,"allowed_types":[]},)"
              R"("max_emojis":200,"sounds":{"voice_join":22,"mention":21}},)"
              R"("emojis":[{"id":40,"name":"party","file":20,"animated":false,"creator":1}],)"
              R"("invites":[{"id":30,"prefix":"AbCd","creator":1,"created_ms":1000,"expires_ms":null,"max_uses":5,"uses":2,"role":null}],)"
              R"("bans":[{"user":8,"username":"mallory","actor":1,"reason":null,"created_ms":2000}],)"
              R"("files":[{"id":20,"uploader":7,"name":"robo.png","content_type":"image/png","size":1234,)"
              R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","created_ms":3000}],)"
              R"("conversations":[{"id":60,"members":[1,7],"epoch":2}]})");
}

TEST(FormsCommunity, OwnersViewOfTheFixtureIsTheWholeFixture) {
    // User 1 owns the fixture. Its view serializes exactly like small_view, so the owner's view
    // keeps every record in the same ordering.
    EXPECT_EQ(serialize_view(view_for(small_community(), 1)), serialize_view(small_view()));
}

TEST(FormsCommunity, ViewWithoutConversationsHasNoKeyAndEmptyListsAreArrays) {
    // A default view with only a name has no conversations key, and every list is written as []
    // rather than left out.
    CommunityView view;
    view.name = "n";
    EXPECT_EQ(serialize_view(view),
              R"({"name":"n","owner":0,"default_role":null,"roles":[],"categories":[],"category_overrides":[],)"
              R"("channels":[],"members":[],"voice_states":[],"settings":{"description":null,"icon":null,)"
              R"("join_policy":"invite","has_password":false,"default_channel":null,"upload":{"max_file_size":26214400,)"
              R"("max_storage":null,"max_user_storage":null,"allowed_types":[]},"max_emojis":200,"sounds":{}},)"
              R"("emojis":[],"invites":[],"bans":[],"files":[]})");
}

}  // namespace
}  // namespace corvane::core
