/*
 * Exercises the account routes under /users/@me through AccountsWorld, which serves the real
 * router: listing and revoking sessions, changing the password, and deleting the account. People
 * sign in the way clients do (register_owner, register_member, login). Each test then checks
 * status codes and whole error bodies, so a reworded message fails here. The helpers build request
 * bodies with json::Writer and read the sessions list into SessionEntry through the form
 * specialised in corvane::json. Some tests reach into state().data or state().community under the
 * matching mutex, either to arrange ties and bots or to inspect the outcome.
 */
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/json.hpp"
#include "server/src/base/auth.hpp"
#include "server/tests/accounts_world.hpp"

namespace corvane::server {
namespace {

using testing::AccountsWorld;
using testing::error_json;
using testing::registration;
using testing::SignedIn;

// One entry of the GET /users/@me/sessions answer. The form below fills the members, and its field
// names must match the JSON keys the route writes.
struct SessionEntry {
    std::uint64_t id = 0;
    std::uint64_t created_ms = 0;
    bool current = false;
};

}  // namespace
}  // namespace corvane::server

namespace corvane::json {
using corvane::server::SessionEntry;
// Gives SessionEntry a record form so json::read_json can parse a vector of them. It sits in
// corvane::json because that is where the form template is declared.
template <>
inline constexpr auto form<SessionEntry> = record<SessionEntry>("SessionEntry", field("id", &SessionEntry::id),
                                                                field("created_ms", &SessionEntry::created_ms),
                                                                field("current", &SessionEntry::current));
}  // namespace corvane::json

namespace corvane::server {
namespace {

// The body every route answers when the token names no live session. It is compared byte for byte.
const std::string kUnauthorized = error_json("unauthorized", "nicht angemeldet");

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. On a bad
// answer it returns an empty list, so the caller's size assertion stops the test instead of
// value() being taken from a failed read.
std::vector<SessionEntry> sessions_of(AccountsWorld& world, const std::string& token) {
    auto reply = world.call("GET", "/users/@me/sessions", {}, token);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto read = json::read_json<std::vector<SessionEntry>>(reply.body);
    EXPECT_TRUE(read.has_value()) << reply.body;
    return read ? read.value() : std::vector<SessionEntry>{};
}

// Body for PUT /users/@me/password. The Writer escapes both texts, so passwords with quotes or
// non-ASCII bytes stay valid JSON.
std::string change(std::string_view current, std::string_view fresh) {
    std::string out;
    json::Writer w{out};
    w.begin_object();
    w.key("current");
    w.string(current);
    w.key("new");
    w.string(fresh);
    w.end_object();
    return out;
}

// Body for DELETE /users/@me, which asks for the account password again.
std::string password_body(std::string_view password) {
    std::string out;
    json::Writer w{out};
    w.begin_object();
    w.key("password");
    w.string(password);
    w.end_object();
    return out;
}

// ---------------------------------------------------------------- sessions

TEST(Sessions, ListShowsOnlyOwnSessionsOldestFirstWithTheCurrentOneMarked) {
    // Three sessions exist: two for the owner (registration, then login) and one for another
    // member, which neither list may show.
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    const SignedIn later = world.login("owner");
    world.register_member("fremd");

    // Pairs each owner token with the place its own session must take. The registration session is
    // older, so the first token must be marked at index 0 and the login token at index 1.
    for (const auto& [token, current_index] : {std::pair{owner.token, 0}, std::pair{later.token, 1}}) {
        const auto list = sessions_of(world, token);
        ASSERT_EQ(list.size(), 2u);
        // Two sessions may be made in the same millisecond, so the times only have to be
        // non-decreasing, while the ids must rise strictly.
        EXPECT_LE(list[0].created_ms, list[1].created_ms);
        EXPECT_LT(list[0].id, list[1].id);
        EXPECT_EQ(list[0].current, current_index == 0);
        EXPECT_EQ(list[1].current, current_index == 1);
    }
}

TEST(Sessions, EqualCreationTimesAreOrderedById) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    {
        // The sessions are changed directly, so the data lock is held for that. It is released at
        // the end of the block, before the request.
        std::scoped_lock lock{world.state().data_mutex};
        auto& sessions = world.state().data.sessions;
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            // Sets the owner's real session to time 5 as well, so all three sessions tie on
            // created_ms and only the id can order them.
            if (it->second.user == owner.user) sessions.update(it, [](Session& session) { session.created_ms = 5; });
        }
        // The larger id is inserted first, under a digest unrelated to the ids, so neither
        // insertion order nor key order can give the expected order by accident.
        sessions[sha256("b")] = Session{9'000'002, owner.user, 5};
        sessions[sha256("a")] = Session{9'000'001, owner.user, 5};
    }
    const auto list = sessions_of(world, owner.token);
    ASSERT_EQ(list.size(), 3u);
    // The registration session's id was drawn from kFirstFreeId up in this small world, so it lies
    // below the inserted ids. It comes first and is the caller's current session.
    EXPECT_TRUE(list[0].current);
    EXPECT_EQ(list[1].id, 9'000'001u);
    EXPECT_EQ(list[2].id, 9'000'002u);
}

TEST(Sessions, RevocationFindsOnlyTheCallersOwnSessions) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    const SignedIn second = world.login("owner");
    const SignedIn other = world.register_member("fremd");
    // The other member has only one session. back() picks the owner's later session because the
    // list is oldest first.
    const auto other_id = sessions_of(world, other.token).front().id;
    const auto second_id = sessions_of(world, second.token).back().id;
    const auto not_found = error_json("not_found", "Sitzung nicht gefunden");

    // A session of another user gets the same 404 as one that does not exist, and it survives.
    auto reply = world.call("DELETE", "/users/@me/sessions/" + std::to_string(other_id), {}, owner.token);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, not_found);
    EXPECT_EQ(sessions_of(world, other.token).size(), 1u);

    reply = world.call("DELETE", "/users/@me/sessions/" + std::to_string(second_id), {}, owner.token);
    EXPECT_EQ(reply.status, 204u);
    // Deleting the same id again proves that the first delete removed it.
    reply = world.call("DELETE", "/users/@me/sessions/" + std::to_string(second_id), {}, owner.token);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, not_found);
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, second.token).body, kUnauthorized);

    // A path segment that is not a number is refused before any lookup.
    reply = world.call("DELETE", "/users/@me/sessions/x1", {}, owner.token);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, error_json("invalid_input", "ungültige ID im Pfad"));

    // The request's own session is not protected.
    const auto own_id = sessions_of(world, owner.token).front().id;
    // Revoking the caller's own session ends the very token that sent the request.
    reply = world.call("DELETE", "/users/@me/sessions/" + std::to_string(own_id), {}, owner.token);
    EXPECT_EQ(reply.status, 204u);
    reply = world.call("GET", "/users/@me/sessions", {}, owner.token);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, kUnauthorized);
}

// Sends through the test server directly with the full /api/v1 path, because call() would add a
// correctly formed header.
TEST(Sessions, BothRoutesRefuseAMalformedHeader) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    for (const auto& [method, path] : {std::pair{"GET", "/api/v1/users/@me/sessions"},
                                       std::pair{"DELETE", "/api/v1/users/@me/sessions/1"}}) {
        // The lower-case scheme must be refused just like a missing header. The empty string
        // stands for sending no Authorization header at all.
        for (const std::string& header : {"bearer " + owner.token, std::string{}}) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!header.empty()) headers.emplace_back("Authorization", header);
            auto reply = world.server().send(method, path, headers);
            // The reply must be present before it is dereferenced.
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 401u) << method << ' ' << header;
            EXPECT_EQ(reply->body, kUnauthorized);
        }
    }
}

// ---------------------------------------------------------------- password change

TEST(PasswordChange, RefusalsInOrder) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        std::string answer;
    };
    // The length rule message, shared by the first two cases.
    const std::string rule = error_json("invalid_input", "Passwort muss 8 bis 1024 Zeichen haben");
    // Order matters here. The first case has both a wrong current password and a 7-character new
    // one, and it still gets 400, so the length rule runs before the current password is verified.
    // Only a valid new password reaches the 403.
    const std::vector<Case> cases = {
        {"rule before the current password", change("falsch-123", "1234567"), 400, rule},
        {"1025 characters", change(testing::kPassword, std::string(1025, 'x')), 400, rule},
        {"wrong current password", change("falsch-123", "neues-passwort"), 403,
         error_json("password_wrong", "Passwort ist falsch")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = world.call("PUT", "/users/@me/password", c.body, owner.token);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
    }
    // A body without "new" fails in the JSON reader, whose message names the missing field.
    auto reply = world.call("PUT", "/users/@me/password", R"({"current":"x"})", owner.token);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_NE(testing::message_of(reply).find("missing field `new`"), std::string::npos) << reply.body;
    // login() expects success, so signing in with the old password proves that none of the
    // refusals changed it.
    world.login("owner");  // nothing changed
}

TEST(PasswordChange, KeepsOnlyTheSessionThatMadeIt) {
    AccountsWorld world;
    const SignedIn a = world.register_owner();
    const SignedIn b = world.login("owner");
    const SignedIn c = world.login("owner");
    const SignedIn other = world.register_member("fremd");
    // Eight "ß" are 16 bytes but only 8 characters, which meets the 8-character minimum only if
    // characters are counted.
    std::string two_byte_eight;
    for (int i = 0; i < 8; ++i) two_byte_eight += "ß";

    // The change is made from session b. Every other session of the same account is ended, and b
    // itself stays.
    auto reply = world.call("PUT", "/users/@me/password", change(testing::kPassword, two_byte_eight), b.token);
    EXPECT_EQ(reply.status, 204u) << reply.body;
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, a.token).status, 401u);
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, c.token).status, 401u);
    const auto left = sessions_of(world, b.token);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.front().current);
    EXPECT_EQ(sessions_of(world, other.token).size(), 1u);  // another account is untouched

    // The old password now fails. registration("owner") also serves as a login body.
    EXPECT_EQ(world.post("/auth/login", registration("owner")).status, 401u);
    world.login("owner", two_byte_eight);

    // The same password again is accepted and still ends the other sessions.
    const SignedIn d = world.login("owner", two_byte_eight);
    // Setting the current password again still counts as a change: b, which was kept last time, is
    // ended now and only d remains.
    reply = world.call("PUT", "/users/@me/password", change(two_byte_eight, two_byte_eight), d.token);
    EXPECT_EQ(reply.status, 204u);
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, b.token).status, 401u);
    EXPECT_EQ(sessions_of(world, d.token).size(), 1u);
}

// ---------------------------------------------------------------- account deletion

TEST(AccountDeletion, OwnerCannotDeleteButIsCheckedByPasswordFirst) {
    // The wrong password gets 403 before the owner check can answer 409, and neither refusal ends
    // the session.
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    auto reply = world.call("DELETE", "/users/@me", password_body("falsch-123"), owner.token);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, error_json("password_wrong", "Passwort ist falsch"));
    reply = world.call("DELETE", "/users/@me", password_body(testing::kPassword), owner.token);
    EXPECT_EQ(reply.status, 409u);
    EXPECT_EQ(reply.body, error_json("owner_cannot_delete", "der Owner kann sein Konto nicht löschen"));
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, owner.token).status, 200u);
}

TEST(AccountDeletion, RemovesAccountSessionsAndMemberAndFreesTheName) {
    AccountsWorld world;
    world.register_owner();
    const SignedIn member = world.register_member("geht");
    const SignedIn second = world.login("geht");
    // Subscribed before the request, so the MemberLeft event published by the deletion is buffered
    // for try_recv below.
    auto events = world.state().events.subscribe();

    auto reply = world.call("DELETE", "/users/@me", password_body(testing::kPassword), member.token);
    EXPECT_EQ(reply.status, 204u) << reply.body;
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, member.token).body, kUnauthorized);
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, second.token).body, kUnauthorized);
    // The account is gone, so logging in under its name fails.
    EXPECT_EQ(world.post("/auth/login", registration("geht")).status, 401u);

    // try_recv does not wait. The event must already be there, and it must be the first one since
    // subscribing.
    auto received = events.try_recv();
    auto* published = std::get_if<EventChannel::Value>(&received);
    ASSERT_NE(published, nullptr);
    ASSERT_TRUE(std::holds_alternative<core::MemberLeft>((*published)->event));
    EXPECT_EQ(std::get<core::MemberLeft>((*published)->event).user, member.user);
    {
        std::scoped_lock lock{world.state().community_mutex};
        // The member entry is gone from the community as well.
        EXPECT_FALSE(world.state().community.members.contains(member.user));
    }

    // The name is free again, and the new account gets a new user id rather than the old one.
    const SignedIn again = world.register_member("geht");
    EXPECT_NE(again.user, member.user);
}

TEST(AccountDeletion, BodyIsCheckedAndTheDeletedTokenNoLongerSignsIn) {
    AccountsWorld world;
    world.register_owner();
    const SignedIn member = world.register_member("geht");
    // A body without "password" is refused by the JSON reader.
    auto reply = world.call("DELETE", "/users/@me", R"({"pass":"x"})", member.token);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_NE(testing::message_of(reply).find("missing field `password`"), std::string::npos);
    // A token that names no session gets the unauthorized body.
    reply = world.call("DELETE", "/users/@me", password_body(testing::kPassword), "nope");
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, kUnauthorized);
}

TEST(AccountDeletion, BotDeletingItselfTakesItsRecordAlong) {
    AccountsWorld world;
    world.register_owner();
    // Yields the token text and its digest. Only the digest is stored, keyed to the bot id.
    const auto token = new_token();
    // The id is drawn before the data lock is taken.
    const auto bot_id = world.state().draw_id();
    {
        std::scoped_lock lock{world.state().data_mutex};
        Bot bot;
        bot.id = bot_id;
        bot.username = "robo";
        world.state().data.bots[bot_id] = bot;
        world.state().data.bot_tokens[token.digest] = bot_id;
    }
    // Raw JSON text appended after the username and password members. The Writer adds the quoted
    // token.
    std::string extra = ",\"bot_token\":";
    json::Writer w{extra};
    w.string(token.token);
    // Redeems the token on the bot road with the default password, which gives the bot a user and
    // a session.
    const SignedIn bot = world.register_ok(registration("robo", extra));
    auto reply = world.call("DELETE", "/users/@me", password_body(testing::kPassword), bot.token);
    EXPECT_EQ(reply.status, 204u) << reply.body;
    // The lock is held to the end of the test. Once the account is deleted the bot record goes
    // with it, leaving the map empty.
    std::scoped_lock lock{world.state().data_mutex};
    EXPECT_TRUE(world.state().data.bots.empty());
}

}  // namespace
}  // namespace corvane::server
