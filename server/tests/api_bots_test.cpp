/*
 * Tests the bot routes end to end against an AccountsWorld: creating a bot through POST /bots,
 * listing and deleting bots, and the JSON form written by api::bots::write_bot. Most tests create
 * a bot as a member holding MANAGE_BOTS and may register an account with the one-time token
 * through bot_registration. They then check the reply, the stored records under data_mutex or
 * community_mutex, and the published events. The create helper cuts the bot JSON, token and id out
 * of the creation reply by fixed string offsets, so it depends on the reply's exact key order.
 */
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/json.hpp"
#include "core/src/permissions.hpp"
#include "server/src/api/bots.hpp"
#include "server/tests/accounts_world.hpp"

namespace corvane::server {
namespace {

using testing::AccountsWorld;
using testing::error_json;
using testing::registration;
using testing::SignedIn;

// Parts of one creation reply; left empty with id 0 when the reply carries no well-formed token,
// which makes callers' id checks fail.
struct Created {
    std::string bot;  // the record's form, as written
    std::string token;
    std::uint64_t id = 0;
};

std::string create_body(std::string_view name) {
    std::string out;
    json::Writer w{out};
    w.begin_object();
    w.key("username");
    w.string(name);
    w.end_object();
    return out;
}

// The token sits at the end of the creation answer: {"bot":{…},"token":"<64 hex>"}.
Created create(AccountsWorld& world, std::string_view name, const std::string& token) {
    auto reply = world.post("/bots", create_body(name), token);
    EXPECT_EQ(reply.status, 201u) << reply.body;
    Created out;
    const auto at = reply.body.rfind(R"(,"token":")");
    // 10 is the length of ,"token":" and 2 covers the closing "} after the 64 hex digits; a
    // shorter reply returns the empty Created.
    if (at == std::string::npos || reply.body.size() < at + 10 + 64 + 2) return out;
    // Offset 7 skips the leading {"bot": so bot holds exactly the object written before the
    // ,"token": key.
    out.bot = reply.body.substr(7, at - 7);
    out.token = reply.body.substr(at + 10, 64);
    const auto id_at = out.bot.find(R"("id":)");
    // stoull reads the digits after "id": and stops at the next comma, so {"id":12,"username":…
    // gives 12.
    out.id = std::stoull(out.bot.substr(id_at + 5));
    return out;
}

// Appends a ,"bot_token": fragment, with the token quoted by the writer, as the extra part of the
// registration body for the given name.
std::string bot_registration(std::string_view name, std::string_view token) {
    std::string extra = ",\"bot_token\":";
    json::Writer w{extra};
    w.string(token);
    return registration(name, extra);
}

// Absent optionals are written as null and empty stats as zeros, so pending and registered bots
// carry the same keys in the same order.
TEST(BotForm, WritesEveryKeyWithNullsForAbsentValues) {
    Bot bot;
    bot.id = 7;
    bot.username = "robo";
    bot.created_by = 3;
    bot.created_ms = 100;
    std::string pending;
    api::bots::write_bot(pending, bot);
    EXPECT_EQ(pending,
              R"({"id":7,"username":"robo","created_by":3,"created_ms":100,"user":null,"registered_ms":null,)"
              R"("stats":{"connections_open":0,"connections_total":0,"last_connected_ms":null,)"
              R"("last_disconnected_ms":null,"messages_sent":0,"last_message_ms":null}})");
    bot.user = 9;
    bot.registered_ms = 200;
    // The values map by position onto the stats keys as written: open, total, last connected, last
    // disconnected, sent, last message.
    bot.stats = BotStats{1, 2, 300, 400, 5, 600};
    std::string registered;
    api::bots::write_bot(registered, bot);
    EXPECT_EQ(registered,
              R"({"id":7,"username":"robo","created_by":3,"created_ms":100,"user":9,"registered_ms":200,)"
              R"("stats":{"connections_open":1,"connections_total":2,"last_connected_ms":300,)"
              R"("last_disconnected_ms":400,"messages_sent":5,"last_message_ms":600}})");
}

TEST(Bots, CreationShowsTheTokenOnceAndKeepsOnlyItsDigest) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    // The id the creation will draw is read first; the new bot must get exactly this value.
    const auto expected_id = world.state().next_id.load();
    const Created created = create(world, "ab", owner.token);
    EXPECT_EQ(created.id, expected_id);
    EXPECT_EQ(created.token.size(), 64u);
    EXPECT_EQ(created.bot.find(R"({"id":)" + std::to_string(expected_id) + R"(,"username":"ab","created_by":)" +
                               std::to_string(owner.user)),
              0u)
        << created.bot;
    EXPECT_NE(created.bot.find(R"("user":null,"registered_ms":null,"stats":{"connections_open":0,)"),
              std::string::npos);
    // Stored data is read only while holding data_mutex.
    std::scoped_lock lock{world.state().data_mutex};
    ASSERT_EQ(world.state().data.bot_tokens.size(), 1u);
    // The token map is keyed by the SHA-256 digest of the token, so the plain token is not stored
    // there.
    EXPECT_EQ(world.state().data.bot_tokens.begin()->first, sha256(created.token));
    EXPECT_EQ(world.state().data.bot_tokens.begin()->second, created.id);
}

TEST(Bots, CreationRefusals) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    // These setups take the names "vergeben" as a member, "wartet" as a pending bot and "gesperrt"
    // as banned before the cases run.
    world.register_member("vergeben");
    create(world, "wartet", owner.token);
    world.ban(77, "gesperrt");
    const std::string rule =
        error_json("invalid_input", "Benutzername muss 2 bis 32 Zeichen aus a-z, 0-9, _ . - haben");
    struct Case {
        std::string name;
        unsigned status;
        std::string answer;
        int ids_used;  // the name rule comes before the id is drawn; everything after it uses one
    };
    // Uppercase, a space, one character and 33 characters each break the name rule and are refused
    // before an id is drawn; the taken and banned names are refused later and still use one id.
    const std::vector<Case> cases = {
        {"Robo", 400, rule, 0},
        {"ro bo", 400, rule, 0},
        {"r", 400, rule, 0},
        {std::string(33, 'r'), 400, rule, 0},
        {"vergeben", 409, error_json("conflict", "Benutzername ist vergeben"), 1},
        {"wartet", 409, error_json("conflict", "Benutzername ist vergeben"), 1},
        {"gesperrt", 403, error_json("banned", "dieser Benutzername ist gesperrt"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = world.state().next_id.load();
        auto reply = world.post("/bots", create_body(c.name), owner.token);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        // next_id must have moved by exactly ids_used, so a refusal that skipped or repeated the
        // draw shows up here.
        EXPECT_EQ(world.state().next_id.load(), before + c.ids_used);
    }
    std::scoped_lock lock{world.state().data_mutex};
    // Only the setup bot "wartet" was stored; none of the refused cases left a record.
    EXPECT_EQ(world.state().data.bots.size(), 1u);
}

TEST(Bots, EveryRouteNeedsManageBots) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    const SignedIn plain = world.register_member("normal");
    const SignedIn manager = world.register_member("verwalter");
    world.grant(manager.user, core::Permissions::MANAGE_BOTS, 5);
    // The bot's real id makes the DELETE case reach the right check, so its 403 cannot come from a
    // missing bot.
    const Created bot = create(world, "robo", manager.token);

    const auto missing = error_json("forbidden", "fehlendes Recht Permissions(MANAGE_BOTS)");
    struct Case {
        std::string method;
        std::string path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"POST", "/bots", create_body("neu")},
        {"GET", "/bots", {}},
        {"DELETE", "/bots/" + std::to_string(bot.id), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto reply = world.call(c.method, c.path, c.body, plain.token);
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(reply.body, missing);
    }
    // Signed in, but no member any more: the gate names that first.
    {
        // The member is removed under community_mutex with community_dirty set, while their
        // session token is left in place.
        std::scoped_lock lock{world.state().community_mutex};
        world.state().community_dirty = true;
        world.state().commit({core::MemberLeft{plain.user}});
    }
    auto reply = world.call("GET", "/bots", {}, plain.token);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, error_json("forbidden", "kein Mitglied dieser Community"));
    // The owner passes the same gate on the same route.
    EXPECT_EQ(world.call("GET", "/bots", {}, owner.token).status, 200u);
}

TEST(Bots, ListShowsPendingAndRegisteredInIdOrder) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    // With no bots the list is the empty JSON array.
    EXPECT_EQ(world.call("GET", "/bots", {}, owner.token).body, "[]");
    const Created first = create(world, "erster", owner.token);
    const Created second = create(world, "zweiter", owner.token);
    const SignedIn account = world.register_ok(bot_registration("erster", first.token));

    auto reply = world.call("GET", "/bots", {}, owner.token);
    ASSERT_EQ(reply.status, 200u);
    Bot registered;
    {
        std::scoped_lock lock{world.state().data_mutex};
        // The registered record is copied under lock and rendered with write_bot, because
        // registered_ms is set by the server and unknown to the test.
        registered = world.state().data.bots.at(first.id);
    }
    EXPECT_EQ(registered.user, account.user);
    ASSERT_TRUE(registered.registered_ms.has_value());
    std::string expected = "[";
    api::bots::write_bot(expected, registered);
    expected += ",";
    // The still-pending bot is listed in exactly the form the creation reply returned.
    expected += second.bot;
    expected += "]";
    EXPECT_EQ(reply.body, expected);
}

TEST(Bots, RemovingAPendingBotWithdrawsItsTokenAndFreesTheName) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    const Created bot = create(world, "robo", owner.token);
    const std::string path = "/bots/" + std::to_string(bot.id);
    EXPECT_EQ(world.call("DELETE", path, {}, owner.token).status, 204u);
    // A second delete of the same id finds nothing.
    auto reply = world.call("DELETE", path, {}, owner.token);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, error_json("not_found", "Bot nicht gefunden"));

    reply = world.post("/auth/register", bot_registration("robo", bot.token));
    EXPECT_EQ(reply.status, 403u);
    // rfind with position 0 only checks that the message begins with this text.
    EXPECT_EQ(testing::message_of(reply).rfind("Bot-Token ist auf dieser Instanz unbekannt", 0), 0u);
    // The freed name can now be taken by an ordinary member.
    world.register_member("robo");
}

TEST(Bots, RemovingARegisteredBotRemovesMemberAccountAndSessions) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    const Created bot = create(world, "robo", owner.token);
    const SignedIn account = world.register_ok(bot_registration("robo", bot.token));
    // Subscribing before the delete lets try_recv pick up the event that the delete publishes.
    auto events = world.state().events.subscribe();

    auto reply = world.call("DELETE", "/bots/" + std::to_string(bot.id), {}, owner.token);
    EXPECT_EQ(reply.status, 204u) << reply.body;
    auto received = events.try_recv();
    // get_if yields null unless a value was received, so the ASSERT ends the test when nothing was
    // published.
    auto* published = std::get_if<EventChannel::Value>(&received);
    ASSERT_NE(published, nullptr);
    const core::Event removed = core::BotRemoved{owner.user, account.user};
    EXPECT_EQ((*published)->event, removed);

    // The bot's session no longer authenticates, and a login under the bot's name fails.
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, account.token).status, 401u);
    EXPECT_EQ(world.post("/auth/login", registration("robo")).status, 401u);
    EXPECT_EQ(world.call("GET", "/bots", {}, owner.token).body, "[]");
    std::scoped_lock lock{world.state().community_mutex};
    EXPECT_FALSE(world.state().community.members.contains(account.user));
}

TEST(Bots, RegisteredBotIsRemovedOnlyByAManagerWhoOutranksIt) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    const SignedIn manager = world.register_member("verwalter");
    world.grant(manager.user, core::Permissions::MANAGE_BOTS, 5);
    const Created bot = create(world, "robo", owner.token);
    const SignedIn account = world.register_ok(bot_registration("robo", bot.token));
    world.grant(account.user, core::Permissions::none(), 7);  // the bot stands above the manager

    const std::string path = "/bots/" + std::to_string(bot.id);
    auto reply = world.call("DELETE", path, {}, manager.token);
    // The manager holds MANAGE_BOTS but is refused on rank alone, and the record is kept.
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body,
              error_json("forbidden", "die höchste Rolle des Ziels ist nicht niedriger als die eigene"));
    {
        std::scoped_lock lock{world.state().data_mutex};
        EXPECT_TRUE(world.state().data.bots.contains(bot.id));
    }

    // A record whose account is no bot member is not removed through this route.
    {
        std::scoped_lock lock{world.state().community_mutex};
        // The bot flag on the member profile is cleared directly under community_mutex.
        world.state().community.members.at(account.user).profile.bot = false;
    }
    reply = world.call("DELETE", path, {}, owner.token);
    // Even the owner then gets a 404 that names the user as no member.
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body,
              error_json("not_found", "Benutzer " + std::to_string(account.user) + " ist kein Mitglied"));
}

}  // namespace
}  // namespace corvane::server
