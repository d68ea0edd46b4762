/*
 * Pins the exact JSON that event_json and write_event produce for each kind of core::Event. A
 * table pairs built events with golden strings, and macros hold the sub-objects that several
 * strings share. One test compares every case and checks that the table covers every variant
 * index. The other writes an event inside an object that the caller has already started. The
 * golden texts fix key order, which absent values are written as null and which are left out, and
 * how bytes, colors and emoji keys are spelled.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/events.hpp"
#include "server/src/gateway/event_json.hpp"

namespace corvane::server::gateway {
namespace {

using namespace core;

// `json` points at string literals, so it stays valid for the whole program.
struct EventCase {
    Event event;
    std::string_view json;
};

// No optional field is set. The golden text writes display_name and about as null but leaves
// avatar out altogether.
Profile alice() { return Profile{"alice", std::nullopt, std::nullopt, false, std::nullopt}; }
// Every field is set, so avatar 20 appears as the last key.
Profile robo() { return Profile{"robo", "Robo", "piep", true, 20}; }
// Color{255, 0, 171} is written as "#ff00ab", and Permissions{0x1040} as the decimal 4160.
Role mod() { return Role{3, "Mod", Color{255, 0, 171}, 1, Permissions{0x1040}, 9}; }
// A role target with allow 0x4 and an empty deny is written as "allow":4,"deny":0.
Override role_override() { return Override{OverrideTarget::role(3), Permissions{0x4}, Permissions{}}; }

// Macros rather than constants, because adjacent string literals join at compile time into a
// single golden string_view.
#define ALICE R"({"username":"alice","display_name":null,"about":null,"bot":false})"
#define ROBO R"({"username":"robo","display_name":"Robo","about":"piep","bot":true,"avatar":20})"
#define MOD R"({"id":3,"name":"Mod","color":"#ff00ab","position":1,"permissions":4160,"group":9})"
#define OVERRIDE R"({"target":{"type":"role","id":3},"allow":4,"deny":0})"
// The text a default-built ServerSettings must produce, used by the server_updated case.
#define SETTINGS                                                                                               \
    R"({"description":null,"icon":null,"join_policy":"invite","has_password":false,"default_channel":null,)" \
    R"("upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":null,"allowed_types":[]},)"  \
    R"("max_emojis":200,"sounds":{}})"

std::vector<EventCase> event_cases() {
    // `plain` has no attachments, no mentions and mention_everyone false, and its golden text
    // leaves out all three keys. `full` sets them and writes them.
    MessageCreated plain{50, 5, 1, Plaintext{"hallo"}, {}, 4000, {}, false};
    MessageCreated full{51, 5, 1, Plaintext{"@alle"}, {Attachment{20, "a.png", "image/png", 12}}, 4001, {7, 1}, true};
    // The ciphertext bytes {1, 2, 3} are written as base64 "AQID" under kind "mls_ciphertext".
    MessageCreated secret{52, 60, 7, MlsCiphertext{{1, 2, 3}}, {}, 4002, {}, false};
    // With no category, `lobby` writes "category":null, and with no overrides it writes no
    // "overrides" key. CategoryOverridesUpdated, by contrast, writes an empty list as [].
    ChannelCreated lobby{12, std::nullopt, "Lobby", ChannelKind::voice, {}};
    ChannelCreated general{5, 4, "allgemein", ChannelKind::text, {role_override()}};
    return {
        {MemberJoined{1, alice()}, R"({"type":"member_joined","user":1,"profile":)" ALICE "}"},
        {MemberLeft{1}, R"({"type":"member_left","user":1})"},
        {ProfileUpdated{7, robo()}, R"({"type":"profile_updated","user":7,"profile":)" ROBO "}"},
        {RoleCreated{mod()}, R"({"type":"role_created","role":)" MOD "}"},
        {RoleUpdated{Role{2, "Mitglied", std::nullopt, 0, Permissions{0x3}, std::nullopt}},
         R"({"type":"role_updated","role":{"id":2,"name":"Mitglied","color":null,"position":0,"permissions":3,"group":null}})"},
        {RoleDeleted{3}, R"({"type":"role_deleted","role":3})"},
        {RolesReordered{{{3, 1}, {2, 0}}},
         R"({"type":"roles_reordered","positions":[{"role":3,"position":1},{"role":2,"position":0}]})"},
        {RolesReordered{}, R"({"type":"roles_reordered","positions":[]})"},
        {RoleAssigned{7, RoleAssignment{3, Scope::channel(5)}},
         R"({"type":"role_assigned","user":7,"assignment":{"role":3,"scope":{"type":"channel","id":5}}})"},
        {RoleUnassigned{7, RoleAssignment{2, Scope::server()}},
         R"({"type":"role_unassigned","user":7,"assignment":{"role":2,"scope":{"type":"server"}}})"},
        {CategoryCreated{4, "Text"}, R"({"type":"category_created","category":4,"name":"Text"})"},
        {lobby, R"({"type":"channel_created","channel":12,"category":null,"name":"Lobby","kind":"voice"})"},
        {general,
         R"({"type":"channel_created","channel":5,"category":4,"name":"allgemein","kind":"text","overrides":[)" OVERRIDE
         "]}"},
        {CategoryOverridesUpdated{4, {}}, R"({"type":"category_overrides_updated","category":4,"overrides":[]})"},
        {CategoryOverridesUpdated{4, {role_override()}},
         R"({"type":"category_overrides_updated","category":4,"overrides":[)" OVERRIDE "]}"},
        {ChannelUpdated{12, std::nullopt, "Halle"},
         R"({"type":"channel_updated","channel":12,"category":null,"name":"Halle"})"},
        {ChannelUpdated{5, 4, "neu"}, R"({"type":"channel_updated","channel":5,"category":4,"name":"neu"})"},
        {ChannelOverridesUpdated{5, {}}, R"({"type":"channel_overrides_updated","channel":5,"overrides":[]})"},
        {ChannelOverridesUpdated{5, {role_override()}},
         R"({"type":"channel_overrides_updated","channel":5,"overrides":[)" OVERRIDE "]}"},
        {ChannelDeleted{5}, R"({"type":"channel_deleted","channel":5})"},
        {plain,
         R"({"type":"message_created","message":50,"channel":5,"author":1,"body":{"kind":"plaintext","data":"hallo"},)"
         R"("timestamp_ms":4000})"},
        {full,
         R"({"type":"message_created","message":51,"channel":5,"author":1,"body":{"kind":"plaintext","data":"@alle"},)"
         R"("attachments":[{"id":20,"name":"a.png","content_type":"image/png","size":12}],"timestamp_ms":4001,)"
         R"("mentions":[7,1],"mention_everyone":true})"},
        {secret,
         R"({"type":"message_created","message":52,"channel":60,"author":7,"body":{"kind":"mls_ciphertext","data":"AQID"},)"
         R"("timestamp_ms":4002})"},
        {VoiceStateChanged{7, 12, true, false, true, false},
         R"({"type":"voice_state_changed","user":7,"channel":12,"self_muted":true,"self_deafened":false,)"
         R"("self_stream":true,"self_video":false})"},
        {VoiceStateChanged{7, std::nullopt, false, false, false, false},
         R"({"type":"voice_state_changed","user":7,"channel":null,"self_muted":false,"self_deafened":false,)"
         R"("self_stream":false,"self_video":false})"},
        {ServerUpdated{1, "Gilde", ServerSettings{}},
         R"({"type":"server_updated","actor":1,"name":"Gilde","settings":)" SETTINGS "}"},
        {InviteCreated{1, Invite{30, "AbCd", 1, 1000, std::nullopt, 5, 2, std::nullopt}},
         R"({"type":"invite_created","actor":1,"invite":{"id":30,"prefix":"AbCd","creator":1,"created_ms":1000,)"
         R"("expires_ms":null,"max_uses":5,"uses":2,"role":null}})"},
        {InviteUsed{9, 30, 1}, R"({"type":"invite_used","actor":9,"invite":30,"creator":1})"},
        {InviteRevoked{1, 30, 1}, R"({"type":"invite_revoked","actor":1,"invite":30,"creator":1})"},
        {MemberKicked{1, 7, "laut", 5000},
         R"({"type":"member_kicked","actor":1,"user":7,"reason":"laut","timestamp_ms":5000})"},
        {MemberKicked{1, 7, std::nullopt, 5000}, R"({"type":"member_kicked","actor":1,"user":7,"timestamp_ms":5000})"},
        {MemberDisconnected{1, 7, 12, 5001},
         R"({"type":"member_disconnected","actor":1,"user":7,"channel":12,"timestamp_ms":5001})"},
        {BotRemoved{1, 7}, R"({"type":"bot_removed","actor":1,"user":7})"},
        {MemberBanned{1, Ban{8, "mallory", 1, "Spam", 2000}},
         R"({"type":"member_banned","actor":1,"ban":{"user":8,"username":"mallory","actor":1,"reason":"Spam",)"
         R"("created_ms":2000}})"},
        {MemberUnbanned{1, 8, 6000}, R"({"type":"member_unbanned","actor":1,"user":8,"timestamp_ms":6000})"},
        {MemberVoiceModerated{1, 7, true, false},
         R"({"type":"member_voice_moderated","actor":1,"user":7,"muted":true,"deafened":false})"},
        {FileUploaded{7, FileMeta{20, 7, "robo.png", "image/png", 1234, std::string(64, 'a'), 3000}},
         R"({"type":"file_uploaded","actor":7,"file":{"id":20,"uploader":7,"name":"robo.png","content_type":"image/png",)"
         R"("size":1234,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","created_ms":3000}})"},
        {FileDeleted{1, 20, 7}, R"({"type":"file_deleted","actor":1,"file":20,"uploader":7})"},
        {EmojiCreated{1, Emoji{40, "party", 20, false, 1}},
         R"({"type":"emoji_created","actor":1,"emoji":{"id":40,"name":"party","file":20,"animated":false,"creator":1}})"},
        {EmojiUpdated{1, Emoji{40, "fest", 20, true, 1}},
         R"({"type":"emoji_updated","actor":1,"emoji":{"id":40,"name":"fest","file":20,"animated":true,"creator":1}})"},
        {EmojiDeleted{1, 40}, R"({"type":"emoji_deleted","actor":1,"emoji":40})"},
        {CategoryUpdated{1, 4, "Sprache"}, R"({"type":"category_updated","actor":1,"category":4,"name":"Sprache"})"},
        {CategoryDeleted{1, 4}, R"({"type":"category_deleted","actor":1,"category":4})"},
        {CategoriesReordered{1, {6, 4}}, R"({"type":"categories_reordered","actor":1,"categories":[6,4]})"},
        {CategoriesReordered{1, {}}, R"({"type":"categories_reordered","actor":1,"categories":[]})"},
        {ChannelsReordered{1, std::nullopt, {12, 5}},
         R"({"type":"channels_reordered","actor":1,"category":null,"channels":[12,5]})"},
        {ChannelsReordered{1, 4, {}}, R"({"type":"channels_reordered","actor":1,"category":4,"channels":[]})"},
        {ReactionAdded{50, 5, 7, EmojiKey::custom(40)},
         R"({"type":"reaction_added","message":50,"channel":5,"user":7,"emoji":"custom:40"})"},
        {ReactionRemoved{50, 5, 7, EmojiKey::unicode("\xF0\x9F\x91\x8D")},
         R"({"type":"reaction_removed","message":50,"channel":5,"user":7,"emoji":")" "\xF0\x9F\x91\x8D" R"("})"},
        {ConversationCreated{1, Conversation{60, {1, 7}, std::nullopt, 0}},
         R"({"type":"conversation_created","actor":1,"conversation":{"id":60,"members":[1,7],"epoch":0}})"},
        {ConversationCreated{1, Conversation{61, {1}, "Plan", 0}},
         R"({"type":"conversation_created","actor":1,"conversation":{"id":61,"members":[1],"title":"Plan","epoch":0}})"},
        {ConversationLeft{60, 7}, R"({"type":"conversation_left","conversation":60,"user":7})"},
        {ConversationCommitted{60, 1, 70, 2, {1, 2, 3}, std::nullopt, {}},
         R"({"type":"conversation_committed","conversation":60,"sender":1,"device":70,"epoch":2,"commit":"AQID"})"},
        {ConversationCommitted{60, 1, 70, 2, {1, 2, 3}, Bytes{0xff}, {71, 72}},
         R"({"type":"conversation_committed","conversation":60,"sender":1,"device":70,"epoch":2,"commit":"AQID",)"
         R"("welcome":"/w==","added":[71,72]})"},
    };
}

// A kind gets counted when at least one case uses it, whatever the number of cases per kind.
TEST(GatewayEventJson, EveryKindIsWrittenWithItsKeysInOrder) {
    std::set<std::size_t> kinds;
    for (const auto& c : event_cases()) {
        SCOPED_TRACE(c.json);
        // index() is the event's position among the Event alternatives, so the set collects the
        // distinct kinds the table uses.
        kinds.insert(c.event.index());
        // Plain string equality, so key order, spacing and the raw UTF-8 bytes of a unicode emoji
        // key all count.
        EXPECT_EQ(event_json(c.event), c.json);
    }
    // If Event gains a kind that no case writes, the set falls short of kEventKinds and this
    // fails.
    EXPECT_EQ(kinds.size(), kEventKinds) << "a kind without a golden text";
}

// write_event must fit into a Writer that is already inside an object. The key written after it
// must follow with the right separator, so the event leaves the writer ready for the next key.
TEST(GatewayEventJson, WritesIntoAnObjectBeingWritten) {
    std::string out;
    // The writer appends what it writes to `out`, which is then compared as a whole.
    json::Writer w{out};
    w.begin_object();
    w.key("event");
    write_event(w, MemberLeft{1});
    w.key("after");
    w.null();
    w.end_object();
    EXPECT_EQ(out, R"({"event":{"type":"member_left","user":1},"after":null})");
}

}  // namespace
}  // namespace corvane::server::gateway
