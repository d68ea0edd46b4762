#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "core/src/community_view.hpp"
#include "core/src/json/json.hpp"

namespace corvane::core::forms_test {

// A small community touching every collection and every written-or-left-out case once:
// a coloured role with a group and a plain one, category overrides, a channel in a category
// and a top-level one with ids 5 and 12 (numeric, not text, order), a muted bot with an
// avatar and a plain owner, a voice state, sounds set out of order, an invitation, a ban,
// a file with its attachment entry, an emoji, a log entry without reason, a conversation.
inline Community small_community() {
    Community c = Community::empty("Corvane");
    c.server.owner = 1;
    c.server.roles[3] = Role{3, "Mod", Color{255, 0, 171}, 1, Permissions{0x1040}, 9};
    c.server.roles[2] = Role{2, "Mitglied", std::nullopt, 0, Permissions{0x3}, std::nullopt};
    c.server.category_overrides[4] = {Override{OverrideTarget::everyone(), Permissions{}, Permissions{0x1}}};
    c.default_role = 2;
    c.categories[4] = Category{4, "Text", 0};
    ChannelInfo general;
    general.id = 5;
    general.category = 4;
    general.overrides = {Override{OverrideTarget::role(3), Permissions{0x4}, Permissions{}}};
    general.name = "allgemein";
    general.kind = ChannelKind::text;
    general.position = 0;
    c.channels[5] = general;
    ChannelInfo lobby;
    lobby.id = 12;
    lobby.name = "Lobby";
    lobby.kind = ChannelKind::voice;
    lobby.position = 1;
    c.channels[12] = lobby;
    MemberInfo owner;
    owner.user = 1;
    owner.assignments = {RoleAssignment{2, Scope::server()}};
    owner.profile = Profile{"alice", std::nullopt, std::nullopt, false, std::nullopt};
    c.members[1] = owner;
    MemberInfo bot;
    bot.user = 7;
    bot.assignments = {RoleAssignment{3, Scope::channel(5)}};
    bot.profile = Profile{"robo", "Robo", "piep", true, 20};
    bot.server_muted = true;
    c.members[7] = bot;
    c.voice_states[7] = VoiceState{12, true, false, false, false};
    c.settings.sounds[SoundEvent::mention] = 21;
    c.settings.sounds[SoundEvent::voice_join] = 22;
    c.invites[30] = Invite{30, "AbCd", 1, 1000, std::nullopt, 5, 2, std::nullopt};
    c.bans[8] = Ban{8, "mallory", 1, std::nullopt, 2000};
    c.files[20] = FileMeta{20, 7, "robo.png", "image/png", 1234, std::string(64, 'a'), 3000};
    c.emojis[40] = Emoji{40, "party", 20, false, 1};
    c.attachments[20] = AttachmentRef{5, 50};
    c.moderation_log.push_back(ModerationEntry{ModerationAction::ban, 8, "mallory", 1, std::nullopt, 2000});
    c.conversations[60] = Conversation{60, {1, 7}, std::nullopt, 2};
    return c;
}

inline constexpr std::string_view kSmallCommunityText =
    R"({"name":"Corvane","server":{"owner":1,"roles":{)"
    R"("2":{"id":2,"name":"Mitglied","color":null,"position":0,"permissions":3,"group":null},)"
    R"("3":{"id":3,"name":"Mod","color":"#ff00ab","position":1,"permissions":4160,"group":9}},)"
    R"("category_overrides":{"4":[{"target":{"type":"everyone"},"allow":0,"deny":1}]}},)"
    R"("default_role":2,"categories":{"4":{"id":4,"name":"Text","position":0}},)"
    R"("channels":{"5":{"id":5,"category":4,"overrides":[{"target":{"type":"role","id":3},"allow":4,"deny":0}],)"
    R"("name":"allgemein","kind":"text","position":0},)"
    R"("12":{"id":12,"category":null,"overrides":[],"name":"Lobby","kind":"voice","position":1}},)"
    R"("members":{"1":{"user":1,"assignments":[{"role":2,"scope":{"type":"server"}}],)"
    R"("profile":{"username":"alice","display_name":null,"about":null,"bot":false}},)"
    R"("7":{"user":7,"assignments":[{"role":3,"scope":{"type":"channel","id":5}}],)"
    R"("profile":{"username":"robo","display_name":"Robo","about":"piep","bot":true,"avatar":20},"server_muted":true}},)"
    R"("voice_states":{"7":{"channel":12,"self_muted":true,"self_deafened":false,"self_stream":false,"self_video":false}},)"
    R"("settings":{"description":null,"icon":null,"join_policy":"invite","has_password":false,"default_channel":null,)"
    R"("upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":null,"allowed_types":[]},)"
    R"("max_emojis":200,"sounds":{"voice_join":22,"mention":21}},)"
    R"("invites":{"30":{"id":30,"prefix":"AbCd","creator":1,"created_ms":1000,"expires_ms":null,"max_uses":5,"uses":2,"role":null}},)"
    R"("bans":{"8":{"user":8,"username":"mallory","actor":1,"reason":null,"created_ms":2000}},)"
    R"("files":{"20":{"id":20,"uploader":7,"name":"robo.png","content_type":"image/png","size":1234,)"
    R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","created_ms":3000}},)"
    R"("emojis":{"40":{"id":40,"name":"party","file":20,"animated":false,"creator":1}},)"
    R"("attachments":{"20":[5,50]},)"
    R"("moderation_log":[{"action":"ban","user":8,"username":"mallory","actor":1,"created_ms":2000}],)"
    R"("conversations":{"60":{"id":60,"members":[1,7],"epoch":2}}})";

// Reads `text` as a T and gives the error's full text ("… at line L column C"), or "" when it read.
template <class T>
std::string read_error(std::string_view text) {
    auto read = json::read_json<T>(text);
    return read ? std::string{} : read.error().text();
}

// Only the message, for cases whose place is not the point.
template <class T>
std::string read_message(std::string_view text) {
    auto read = json::read_json<T>(text);
    return read ? std::string{} : read.error().message;
}

// write -> read -> write gives the same bytes.
template <class T>
void expect_round_trip(const T& value) {
    const std::string text = json::to_json(value);
    auto read = json::read_json<T>(text);
    ASSERT_TRUE(read) << text << "\n" << read.error().text();
    EXPECT_EQ(json::to_json(read.value()), text);
}

struct MessageCase {
    std::string_view json;
    std::string_view message;  // "" when the text reads
};

template <class T, std::size_t N>
void expect_messages(const MessageCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_message<T>(c.json), c.message);
    }
}

}  // namespace corvane::core::forms_test
