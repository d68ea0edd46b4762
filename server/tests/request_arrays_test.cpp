// Every request record of the API sent as the shortest array that names its required fields,
// against the object with only those keys: two identical instances take the same requests in the
// same order, one in object form and one in array form, and must answer and commit alike.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/gateway/event_json.hpp"
#include "server/tests/structure_world.hpp"

namespace corvane::server {
namespace {

using testing::HttpReply;
using testing::SignedIn;
using testing::StructureWorld;

// One instance with the people and records the rows act on; built alike every time.
struct Scene {
    // Every call goes to this instance, and its events() are what committed() compares between the
    // two scenes.
    StructureWorld world;
    // Keyed by name: the owner plus the four members registered below, each with the token that
    // `who` selects.
    std::map<std::string, SignedIn> people;
    // User ids by name plus "role"; cases with `creates` add "device" and "conversation" later,
    // and fill() resolves every {name} mark from here.
    std::map<std::string, std::uint64_t> ids;

    Scene() {
        people["owner"] = world.owner;
        // Members register in a fixed order in both scenes, so both hand out the same ids; the
        // ASSERT_EQ after both scenes are built checks this.
        for (const char* name : {"member", "leaver", "kicked", "banned"}) people[name] = world.register_member(name);
        for (const auto& [name, person] : people) ids[name] = person.user;
        // The role behind {role} carries no permissions.
        ids["role"] = world.add_role(core::Permissions::none(), 1);
        // The result is dropped: the setup's own events are read here, before any case runs.
        world.events();
    }
};

// Replaces every "{name}" by the id of that name.
std::string fill(std::string text, const std::map<std::string, std::uint64_t>& ids) {
    // Marks are replaced name by name. For example, with member = 3, "/members/{member}/roles"
    // becomes "/members/3/roles". A name with no mark in the text leaves it unchanged.
    for (const auto& [name, id] : ids) {
        const std::string mark = "{" + name + "}";
        // The search goes on from the start of the inserted digits. Digits hold no brace, so they
        // can never match a mark again.
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), std::to_string(id));
        }
    }
    return text;
}

// Just past the string that opens at `quote`.
std::size_t string_end(std::string_view text, std::size_t quote) {
    // Skips two characters after a backslash, so an escaped quote does not end the string. For
    // example, in `"a\"b":` with quote = 0, `at` runs 1, 2, 4, 5 and stops at the quote at 5,
    // returning 6.
    std::size_t at = quote + 1;
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    // The clamp keeps an unterminated string, or one ending in a lone backslash, from reaching
    // past the end of the text.
    return std::min(at + 1, text.size());
}

// What differs between two instances by chance: tokens, invitation codes and clock readings.
std::string without_chance(std::string_view text) {
    // An error code such as "unauthorized" is all lower case and so stays compared. Only a "code"
    // value holding an upper-case letter is masked, as is any key ending in "_ms".
    const auto chance = [](std::string_view key, std::string_view value) {
        if (key == "token" || key == "prefix") return true;
        if (key == "code") {  // an invitation code, not an error code
            return std::any_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        }
        return key == "timestamp" || key.ends_with("_ms");
    };
    std::string out;
    // Text outside strings is copied as it stands. Each string is copied whole, and a string
    // followed directly by ':' is a key whose value is then examined.
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '"') {
            out += text[at++];
            continue;
        }
        const std::size_t close = string_end(text, at);
        // Drops both quotes; escape sequences inside the key stay as written.
        const std::string_view key = text.substr(at + 1, close - at - 2);
        out += text.substr(at, close - at);
        at = close;
        // A string not followed by ':' is a value that has already been copied.
        if (at >= text.size() || text[at] != ':') continue;
        out += ':';
        ++at;
        // Only a string value or a run of digits is measured. A value that is an object, array,
        // null, negative, or preceded by a space gives end == at and is left to the main loop.
        std::size_t end = at;
        if (end < text.size() && text[end] == '"') {
            end = string_end(text, end);
        } else {
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        }
        // For example, `"token":"abc"` becomes `"token":"…"` and `"created_ms":1712` becomes
        // `"created_ms":0`, so keys and shape are still compared. An unmasked value stays at `at`
        // and is copied by the next rounds.
        if (end > at && chance(key, text.substr(at, end - at))) {
            out += text[at] == '"' ? "\"…\"" : "0";
            at = end;
        }
    }
    return out;
}

// Renders whatever world.events() returns as one masked JSON line per event, so two instances
// compare as plain text.
std::string committed(StructureWorld& world) {
    std::string out;
    for (const auto& event : world.events()) out += without_chance(gateway::event_json(event)) + "\n";
    return out;
}

// One request record as a table row. `path`, `object` and `array` may hold {name} marks, which are
// filled from the scene that sends them.
struct ArrayCase {
    const char* record;
    const char* who;  // a person of the scene; "" for none
    std::string method;
    std::string path;
    std::string object;  // only the required keys
    std::string array;   // the shortest array naming them
    // Only the object form is checked against this; the array form must match the object form.
    unsigned status;     // what both answer
    // After the row, each scene stores the id from its own reply under this name.
    const char* creates = nullptr;  // the name under which a created {"id":N} is kept
};

TEST(RequestArrays, ShortestArrayActsLikeTheObjectWithOnlyTheRequiredKeys) {
    // Order matters: Credentials logs in the user made by Registration, and later rows use
    // {device} and {conversation} created earlier. A null in an array fills an optional field that
    // comes before a required one, as in ["r",null,1]. Rows with an error status show that both
    // forms fail alike.
    const std::vector<ArrayCase> cases = {
        {"Registration", "", "POST", "/auth/register", R"({"username":"neu","password":"passwort123"})",
         R"(["neu","passwort123"])", 201},
        {"Credentials", "", "POST", "/auth/login", R"({"username":"neu","password":"passwort123"})",
         R"(["neu","passwort123"])", 200},
        {"SetupCheck", "", "POST", "/setup/check", R"({"setup_token":"x"})", R"(["x"])", 403},
        {"UpdateProfile", "member", "PATCH", "/users/@me", "{}", "[]", 204},
        {"ChangePassword", "member", "PUT", "/users/@me/password", R"({"current":"passwort123","new":"passwort456"})",
         R"(["passwort123","passwort456"])", 204},
        {"DeleteAccount", "leaver", "DELETE", "/users/@me", R"({"password":"passwort123"})", R"(["passwort123"])", 204},
        {"CreateBot", "owner", "POST", "/bots", R"({"username":"robo"})", R"(["robo"])", 201},
        {"CreateInvite", "owner", "POST", "/invites", "{}", "[]", 201},
        {"KickRequest", "owner", "POST", "/members/{kicked}/kick", "{}", "[]", 204},
        {"BanRequest", "owner", "PUT", "/bans/{banned}", "{}", "[]", 204},
        {"SendMessage", "owner", "POST", "/channels/4/messages", "{}", "[]", 400},
        {"RegisterDevice", "owner", "POST", "/devices", R"({"signature_key":"c2ln"})", R"(["c2ln"])", 201, "device"},
        {"UploadKeyPackages", "owner", "POST", "/devices/{device}/key-packages", R"({"key_packages":["a3A="]})",
         R"([["a3A="]])", 204},
        {"ClaimKeyPackages", "member", "POST", "/key-packages/claim", R"({"devices":[{device}]})", "[[{device}]]", 200},
        {"CreateConversation", "owner", "POST", "/conversations", R"({"members":[{member}],"device":{device}})",
         "[[{member}],null,{device}]", 201, "conversation"},
        {"PostCommit", "owner", "POST", "/conversations/{conversation}/commits",
         R"({"device":{device},"epoch":0,"commit":"Y29t"})", R"([{device},0,"Y29t"])", 204},
        {"CreateCategory", "owner", "POST", "/categories", R"({"name":"kat"})", R"(["kat"])", 201},
        {"UpdateCategory", "owner", "PATCH", "/categories/2", R"({"name":"neu"})", R"(["neu"])", 204},
        {"MoveCategory", "owner", "POST", "/categories/2/move", "{}", "[]", 204},
        {"SetOverrides (category)", "owner", "PUT", "/categories/2/overrides", R"({"overrides":[]})", "[[]]", 204},
        {"CreateChannel", "owner", "POST", "/channels", R"({"name":"n","kind":"text"})", R"(["n","text"])", 201},
        {"UpdateChannel", "owner", "PATCH", "/channels/4", "{}", "[]", 204},
        {"UpdateChannel, name only", "owner", "PATCH", "/channels/4", R"({"name":"neu"})", R"(["neu"])", 204},
        {"MoveChannel", "owner", "POST", "/channels/4/move", "{}", "[]", 204},
        {"SetOverrides (channel)", "owner", "PUT", "/channels/4/overrides",
         R"({"overrides":[{"target":{"type":"everyone"},"allow":1,"deny":0}]})", R"([[[["everyone",null],1,0]]])", 204},
        {"CreateRole", "owner", "POST", "/roles", R"({"name":"r","position":1})", R"(["r",null,1])", 201},
        {"UpdateRole", "owner", "PATCH", "/roles/{role}", "{}", "[]", 204},
        {"MoveRole", "owner", "POST", "/roles/{role}/move", "{}", "[]", 204},
        {"RoleAssignmentRequest (assign)", "owner", "POST", "/members/{member}/roles", R"({"role":{role}})",
         "[{role}]", 204},
        {"RoleAssignmentRequest (withdraw)", "owner", "DELETE", "/members/{member}/roles", R"({"role":{role}})",
         "[{role}]", 204},
        {"UpdateServer", "owner", "PATCH", "/server", "{}", "[]", 204},
        {"UpdateServer, name only", "owner", "PATCH", "/server", R"({"name":"Neu"})", R"(["Neu"])", 204},
        {"SetServerPassword", "owner", "PUT", "/server/password", "{}", "[]", 204},
        {"CreateEmoji", "owner", "POST", "/emojis", R"({"name":"grins","file":999999})", R"(["grins",999999])", 404},
        {"UpdateEmoji", "owner", "PATCH", "/emojis/999999", R"({"name":"grins"})", R"(["grins"])", 404},
        {"VoiceModeration", "owner", "PUT", "/members/{member}/voice", "{}", "[]", 204},
        {"MoveMember", "owner", "PUT", "/members/{member}/voice/channel", R"({"channel":5})", "[5]", 409},
    };

    // Two independent instances built the same way; one only ever gets object bodies, the other
    // only arrays.
    Scene by_object;
    Scene by_array;
    ASSERT_EQ(by_object.ids, by_array.ids);  // the two instances start alike
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto send = [&](Scene& scene, const std::string& body) {
            // An empty `who` gives an empty token, so the call is sent signed out.
            const std::string token = *c.who ? scene.people.at(c.who).token : std::string{};
            return scene.world.call(c.method, fill(c.path, scene.ids), fill(body, scene.ids), token);
        };
        // Both scenes take every row in the same order, so their state stays in step from row to
        // row.
        const HttpReply object = send(by_object, c.object);
        const HttpReply array = send(by_array, c.array);
        EXPECT_EQ(object.status, c.status) << object.body;
        EXPECT_EQ(array.status, object.status) << array.body;
        // Masked before comparing, because replies such as created invitations carry codes that
        // differ by chance.
        EXPECT_EQ(without_chance(array.body), without_chance(object.body));
        // Checked after every row, so an array form that answers alike but commits something
        // different is caught at that row.
        EXPECT_EQ(committed(by_array.world), committed(by_object.world));
        if (c.creates) {
            // Each scene keeps its own created id, so later marks point at that scene's record.
            by_object.ids[c.creates] = testing::created_id(object);
            by_array.ids[c.creates] = testing::created_id(array);
        }
    }
}

}  // namespace
}  // namespace corvane::server
