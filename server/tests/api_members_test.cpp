// Kicks, bans and the moderation log through the real API router.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/forms/file_json.hpp"
#include "core/src/forms/invite_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/permissions.hpp"
#include "server/tests/accounts_world.hpp"

namespace corvane::server {
namespace {

using core::Permissions;
using testing::AccountsWorld;
using testing::error_json;
using testing::registration;
using testing::SignedIn;

// anna moderates at rank 10; bert ranks 5 (and holds a higher role in one channel only); carl
// ranks 10 like anna; dora holds nothing; erik holds a role at the very top position.
struct ModerationWorld {
    // Declared before the SignedIn fields so it is constructed first: members are initialized in
    // declaration order, and each register call below needs the world to already exist.
    AccountsWorld world;
    // Registered before any member; later cases use the owner both as a protected target and as a
    // moderator.
    SignedIn owner = world.register_owner();
    SignedIn anna = world.register_member("anna");
    SignedIn bert = world.register_member("bert");
    SignedIn carl = world.register_member("carl");
    SignedIn dora = world.register_member("dora");
    SignedIn erik = world.register_member("erik");

    // The third grant argument is the rank. Only anna gets KICK_MEMBERS and BAN_MEMBERS; the
    // others get only VIEW_CHANNEL, and dora, granted nothing, fails every rights check.
    ModerationWorld() {
        world.grant(anna.user, Permissions::KICK_MEMBERS | Permissions::BAN_MEMBERS, 10);
        world.grant(bert.user, Permissions::VIEW_CHANNEL, 5);
        world.grant(carl.user, Permissions::VIEW_CHANNEL, 10);
        // 4294967295 is the largest 32-bit unsigned value. The gate cases treat it as the owner's
        // own rank, so even the owner may not ban erik.
        world.grant(erik.user, Permissions::VIEW_CHANNEL, 4294967295u);
        // Read before the grant below, so the id of that grant's new role can be recognized among
        // bert's assignments. This relies on the grant drawing its role id from next_id.
        const core::RoleId channel_role = world.state().next_id.load();
        world.grant(bert.user, Permissions::VIEW_CHANNEL, 50);
        // Assignments are edited in place under community_mutex, bypassing the API, to narrow the
        // rank-50 role to a single channel.
        std::scoped_lock lock{world.state().community_mutex};
        auto& community = world.state().community;
        // at() throws if bert is not a member. After the loop, bert's only community-wide rank is
        // 5, which is why anna at 10 may still kick him.
        auto& assignments = community.members.at(bert.user).assignments;
        for (auto& assignment : assignments) {
            // Only the assignment whose role matches the captured id is changed; the rank-5 role
            // stays community-wide.
            if (assignment.role == channel_role) assignment.scope = core::Scope::channel(community.channels.begin()->first);
        }
    }

    // Sends the request with the actor's session token. GET and DELETE calls pass no body.
    testing::HttpReply act(std::string_view method, const std::string& path, const SignedIn& who, const std::string& body = {}) {
        return world.call(method, path, body, who.token);
    }
    // Paths are relative to the API root; the raw send further down writes the /api/v1 prefix
    // itself. For example, user 7 gives /members/7/kick.
    static std::string kick_path(const SignedIn& target) { return "/members/" + std::to_string(target.user) + "/kick"; }
    // Takes a bare id rather than a SignedIn, so tests can address ids that have no account, such
    // as 999999.
    static std::string ban_path(core::UserId target) { return "/bans/" + std::to_string(target); }
    // Reads membership straight from state under the community lock, so the effect of an API call
    // is seen without going through another route.
    bool is_member(const SignedIn& who) {
        std::scoped_lock lock{world.state().community_mutex};
        return world.state().community.members.contains(who.user);
    }
    // Counts stored moderation entries. Each accepted kick, ban or unban adds one; refusals add
    // none.
    std::size_t log_size() {
        std::scoped_lock lock{world.state().community_mutex};
        return world.state().community.moderation_log.size();
    }
    // GET /state serves as a probe of whether a token still authenticates; it answers 401 once a
    // ban has removed the session.
    unsigned state_status(const SignedIn& who) { return world.call("GET", "/state", {}, who.token).status; }
};

// Builds a JSON body with unit repeated n times. The unit is pasted unescaped, so it must hold no
// quote or backslash. reason_of_length(3) gives {"reason":"xxx"}; 512 copies of ä give 512
// characters in 1024 bytes.
std::string reason_of_length(std::size_t n, std::string_view unit = "x") {
    std::string out = R"({"reason":")";
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out + "\"}";
}

// Each case is one request expected to fail at a single check. Callers and targets are paired so
// that several checks could fail, and the expected text shows which check is reached first.
// Afterwards the log and the member list must be unchanged.
TEST(Moderation, GateAnswersItsFirstFailingTestAndChangesNothing) {
    ModerationWorld w;
    const std::string stranger = "stranger-token";
    {
        std::scoped_lock lock{w.world.state().data_mutex};
        // Sessions are keyed by the SHA-256 of the token. This planted entry lets user 999999
        // authenticate even though it has no membership.
        w.world.state().data.sessions[sha256(stranger)] = Session{1, 999999, 0};
    }
    const SignedIn nobody{stranger, 999999};
    // One character over the 512 allowed. It still yields a rights error for dora, so the length
    // rule is checked only after the rights check.
    const auto too_long = reason_of_length(513);
    struct Case {
        std::string method;
        std::string path;
        const SignedIn* who;
        std::string body;
        unsigned status;
        std::string error;
    };
    // Shared by both rank refusals: anna against carl at the same rank 10, and the owner against
    // erik.
    const auto not_lower = error_json("forbidden", "die höchste Rolle des Ziels ist nicht niedriger als die eigene");
    const std::vector<Case> cases = {
        {"POST", w.kick_path(w.bert), &nobody, "{}", 403, error_json("forbidden", "kein Mitglied dieser Community")},
        // Self comes before rights, a missing target before both.
        {"POST", w.kick_path(w.dora), &w.dora, "{}", 403,
         error_json("forbidden", "Mitglieder können sich nicht selbst moderieren")},
        {"DELETE", "/members/" + std::to_string(w.dora.user), &w.dora, {}, 403,
         error_json("forbidden", "Mitglieder können sich nicht selbst moderieren")},
        {"PUT", w.ban_path(w.dora.user), &w.dora, "{}", 403,
         error_json("forbidden", "Mitglieder können sich nicht selbst moderieren")},
        {"POST", "/members/999999/kick", &w.dora, "{}", 404, error_json("not_found", "Benutzer 999999 ist kein Mitglied")},
        {"PUT", w.ban_path(w.owner.user), &w.anna, "{}", 403, error_json("forbidden", "der Owner kann nicht moderiert werden")},
        {"POST", w.kick_path(w.bert), &w.dora, "{}", 403,
         error_json("forbidden", "fehlendes Recht Permissions(KICK_MEMBERS)")},
        {"PUT", w.ban_path(w.bert.user), &w.dora, "{}", 403,
         error_json("forbidden", "fehlendes Recht Permissions(BAN_MEMBERS)")},
        {"POST", w.kick_path(w.bert), &w.dora, too_long, 403,
         error_json("forbidden", "fehlendes Recht Permissions(KICK_MEMBERS)")},
        {"POST", w.kick_path(w.carl), &w.anna, "{}", 403, not_lower},
        {"PUT", w.ban_path(w.erik.user), &w.owner, "{}", 403, not_lower},  // a role at the owner's own rank
        {"POST", w.kick_path(w.bert), &w.anna, too_long, 400,
         error_json("invalid_input", "Grund darf höchstens 512 Zeichen haben")},
        {"PUT", w.ban_path(w.bert.user), &w.anna, too_long, 400,
         error_json("invalid_input", "Grund darf höchstens 512 Zeichen haben")},
        {"POST", "/members/x/kick", &w.anna, "{}", 400, error_json("invalid_input", "ungültige ID im Pfad")},
    };
    for (const auto& c : cases) {
        // Labels each iteration with method, path and caller id, so a failing expectation shows
        // which case produced it.
        SCOPED_TRACE(c.method + " " + c.path + " by " + std::to_string(c.who->user));
        auto reply = w.act(c.method, c.path, *c.who, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.error);
    }
    // A body is required before any rule: empty is not "{}".
    auto empty = w.world.server().send("POST", "/api/v1" + w.kick_path(w.dora),
                                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + w.dora.token}});
    // send returns an optional reply, asserted before use. This request carries no body at all.
    // Although dora targets herself, the answer is the JSON parse failure, so body parsing
    // precedes the self check.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400u);
    EXPECT_TRUE(testing::message_of(*empty).starts_with("Failed to parse the request body as JSON")) << empty->body;

    // No refusal above may have written a log entry or removed anyone.
    EXPECT_EQ(w.log_size(), 0u);
    for (const auto* member : {&w.bert, &w.carl, &w.dora, &w.erik}) EXPECT_TRUE(w.is_member(*member));
    // The channel-scoped role at 50 leaves bert below anna.
    EXPECT_EQ(w.act("DELETE", "/members/" + std::to_string(w.bert.user), w.anna).status, 204u);
}

// Seven accepted kicks by anna, one per body form. Reasons are trimmed; blank or null reasons
// become absent; extra keys are ignored; an array is read by position; 512 two-byte characters fit
// the limit. Afterwards bert's member record and session must be intact.
TEST(Moderation, KickOnlyLogsAndLeavesTheMemberAsItWas) {
    ModerationWorld w;
    // Subscribing before the first call means every event the kicks publish is queued for
    // try_recv.
    auto events = w.world.state().events.subscribe();
    // A snapshot of bert's record, compared at the end to show that seven kicks left it untouched.
    core::MemberInfo before;
    {
        std::scoped_lock lock{w.world.state().community_mutex};
        before = w.world.state().community.members.at(w.bert.user);
    }
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        std::optional<std::string> reason;
    };
    // Each ä is two bytes in UTF-8, so this is 1024 bytes. Its acceptance shows that the 512 limit
    // counts characters, not bytes.
    std::string umlauts;  // 512 characters of two bytes each
    for (int i = 0; i < 512; ++i) umlauts += "ä";
    const std::vector<Case> cases = {
        {"POST", w.kick_path(w.bert), R"({"reason":"  Spam\n"})", "Spam"},
        {"POST", w.kick_path(w.bert), R"({"reason":" \t "})", std::nullopt},
        {"POST", w.kick_path(w.bert), R"({"reason":null,"other":1})", std::nullopt},
        {"POST", w.kick_path(w.bert), R"(["als Liste"])", "als Liste"},
        {"POST", w.kick_path(w.bert), "[]", std::nullopt},
        {"POST", w.kick_path(w.bert), reason_of_length(512, "ä"), umlauts},
        {"DELETE", "/members/" + std::to_string(w.bert.user), {}, std::nullopt},
    };
    // Each request must publish exactly one MemberKicked: the trailing try_recv has to report
    // Empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_EQ(w.act(c.method, c.path, w.anna, c.body).status, 204u);
        auto received = events.try_recv();
        auto* value = std::get_if<EventChannel::Value>(&received);
        // The received Value holds pointer-like content, which must be non-null before it is
        // dereferenced below.
        ASSERT_TRUE(value && *value);
        auto* kicked = std::get_if<core::MemberKicked>(&(*value)->event);
        ASSERT_TRUE(kicked);
        EXPECT_EQ(kicked->actor, w.anna.user);
        EXPECT_EQ(kicked->user, w.bert.user);
        EXPECT_EQ(kicked->reason, c.reason);
        EXPECT_TRUE(std::holds_alternative<EventChannel::Empty>(events.try_recv()));
    }
    // From here both locks are held together, community before data, to read member, log and
    // session state.
    std::scoped_lock lock{w.world.state().community_mutex};
    EXPECT_EQ(w.world.state().community.members.at(w.bert.user), before);
    // One entry per accepted kick; the seven cases all target bert.
    EXPECT_EQ(w.world.state().community.moderation_log.size(), cases.size());
    EXPECT_EQ(w.world.state().community.moderation_log.front().username, "bert");
    std::scoped_lock data_lock{w.world.state().data_mutex};
    // Kicking leaves bert's session in place, unlike the ban test, where every session is removed.
    EXPECT_TRUE(w.world.state().data.sessions.contains(sha256(w.bert.token)));
}

// A ban drops the membership and every session of the user, and keeps the account so the name
// stays taken. It refuses that account's login as banned, lists the ban, and stores the trimmed
// reason.
TEST(Moderation, BanRemovesTheMemberAndItsSessionsButKeepsTheAccountLocked) {
    ModerationWorld w;
    // A second login gives bert two sessions, so the 401 checks below show that all of them are
    // removed, not only the one in use.
    const SignedIn second = w.world.login("bert");
    auto events = w.world.state().events.subscribe();
    ASSERT_EQ(w.act("PUT", w.ban_path(w.bert.user), w.anna, R"({"reason":" Werbung "})").status, 204u);
    auto received = events.try_recv();
    auto* value = std::get_if<EventChannel::Value>(&received);
    ASSERT_TRUE(value && *value);
    auto* banned = std::get_if<core::MemberBanned>(&(*value)->event);
    ASSERT_TRUE(banned);
    EXPECT_EQ(banned->actor, w.anna.user);
    EXPECT_EQ(banned->ban.user, w.bert.user);
    EXPECT_EQ(banned->ban.username, "bert");
    EXPECT_EQ(banned->ban.reason, "Werbung");

    EXPECT_FALSE(w.is_member(w.bert));
    EXPECT_EQ(w.state_status(w.bert), 401u);
    EXPECT_EQ(w.state_status(second), 401u);
    {
        std::scoped_lock lock{w.world.state().data_mutex};
        // The account itself remains under its name.
        EXPECT_TRUE(w.world.state().data.accounts.contains("bert"));
    }
    // Logging in with bert's registration data is refused as banned (403), not answered with a
    // credentials error.
    auto login = w.world.post("/auth/login", registration("bert"));
    EXPECT_EQ(login.status, 403u);
    EXPECT_EQ(login.body, error_json("banned", "dieses Konto ist gesperrt"));

    auto listed = w.act("GET", "/bans", w.anna);
    EXPECT_EQ(listed.status, 200u);
    // The listing is compared byte for byte, which fixes the key order and requires the trimmed
    // reason and the event's created_ms.
    EXPECT_EQ(listed.body, R"([{"user":)" + std::to_string(w.bert.user) + R"(,"username":"bert","actor":)" +
                               std::to_string(w.anna.user) + R"(,"reason":"Werbung","created_ms":)" +
                               std::to_string(banned->ban.created_ms) + "}]");
    // A banned user is no member any more.
    const auto gone = error_json("not_found", "Benutzer " + std::to_string(w.bert.user) + " ist kein Mitglied");
    // Both routes require the target to be a member, so re-banning or kicking a banned user
    // answers not_found.
    EXPECT_EQ(w.act("PUT", w.ban_path(w.bert.user), w.anna, "{}").body, gone);
    EXPECT_EQ(w.act("POST", w.kick_path(w.bert), w.anna, "{}").body, gone);
}

// Listing bans needs BAN_MEMBERS. Lifting a ban needs only that right, not a rank above the
// banner's. Unbanning deletes the account, so the old credentials fail and the name can be
// registered again under a new id.
TEST(Moderation, UnbanDeletesTheAccountSoTheNameIsFreeAgain) {
    ModerationWorld w;
    EXPECT_EQ(w.act("GET", "/bans", w.anna).body, "[]");
    auto refused = w.act("GET", "/bans", w.dora);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, error_json("forbidden", "fehlendes Recht Permissions(BAN_MEMBERS)"));

    // Banned by the owner, lifted by anna, who ranks far below.
    ASSERT_EQ(w.act("PUT", w.ban_path(w.bert.user), w.owner, "{}").status, 204u);
    const auto no_right = error_json("forbidden", "fehlendes Recht Permissions(BAN_MEMBERS)");
    // Rights come before existence: dora gets the rights error both for a banned id and for one
    // never banned.
    EXPECT_EQ(w.act("DELETE", w.ban_path(w.bert.user), w.dora).body, no_right);
    EXPECT_EQ(w.act("DELETE", w.ban_path(999999), w.dora).body, no_right);
    // With the right, an id that was never banned answers 404.
    auto not_banned = w.act("DELETE", w.ban_path(999999), w.anna);
    EXPECT_EQ(not_banned.status, 404u);
    EXPECT_EQ(not_banned.body, error_json("not_found", "Benutzer 999999 ist nicht gebannt"));

    ASSERT_EQ(w.act("DELETE", w.ban_path(w.bert.user), w.anna).status, 204u);
    EXPECT_EQ(w.act("GET", "/bans", w.anna).body, "[]");
    {
        std::scoped_lock lock{w.world.state().data_mutex};
        EXPECT_FALSE(w.world.state().data.accounts.contains("bert"));
    }
    auto login = w.world.post("/auth/login", registration("bert"));
    // The account is gone, so the old credentials give the generic credentials error instead of
    // banned.
    EXPECT_EQ(login.status, 401u);
    EXPECT_EQ(login.body, error_json("unauthorized", "Benutzername oder Passwort falsch"));
    const SignedIn again = w.world.register_member("bert");
    // A fresh registration of the name draws a new user id. The old id is no longer banned, so
    // unbanning it again answers 404.
    EXPECT_NE(again.user, w.bert.user);
    EXPECT_EQ(w.act("DELETE", w.ban_path(w.bert.user), w.anna).status, 404u);
}

// The log is served newest first. Ban reasons are shown only to readers holding BAN_MEMBERS; kick
// reasons are shown to anyone admitted to the log. Unban entries carry no reason.
TEST(ModerationLog, NewestFirstWithBanReasonsOnlyForBanners) {
    ModerationWorld w;
    EXPECT_EQ(w.act("GET", "/moderation-log", w.anna).body, "[]");
    const auto no_right = error_json("forbidden", "fehlendes Recht Permissions(KICK_MEMBERS)");
    // dora holds none of the flags that admit a reader yet.
    EXPECT_EQ(w.act("GET", "/moderation-log", w.dora).body, no_right);
    w.world.grant(w.dora.user, Permissions::MOVE_MEMBERS, 1);  // any one of the three flags admits

    ASSERT_EQ(w.act("POST", w.kick_path(w.bert), w.anna, R"({"reason":"laut"})").status, 204u);
    ASSERT_EQ(w.act("PUT", w.ban_path(w.bert.user), w.anna, R"({"reason":"Spam"})").status, 204u);
    ASSERT_EQ(w.act("DELETE", w.ban_path(w.bert.user), w.anna).status, 204u);
    // Times are collected in stored order, oldest first, so times[2] is the unban and the served
    // order is the reverse.
    std::vector<core::TimeMs> times;
    {
        std::scoped_lock lock{w.world.state().community_mutex};
        for (const auto& entry : w.world.state().community.moderation_log) times.push_back(entry.created_ms);
    }
    ASSERT_EQ(times.size(), 3u);
    // Builds one expected entry. An empty reason omits the key entirely, as for the unban and for
    // the ban as seen without BAN_MEMBERS.
    const auto entry = [&](std::string_view action, std::string_view reason, core::TimeMs at) {
        std::string out = R"({"action":")" + std::string{action} + R"(","user":)" + std::to_string(w.bert.user) +
                          R"(,"username":"bert","actor":)" + std::to_string(w.anna.user);
        if (!reason.empty()) out += R"(,"reason":")" + std::string{reason} + "\"";
        return out + R"(,"created_ms":)" + std::to_string(at) + "}";
    };
    EXPECT_EQ(w.act("GET", "/moderation-log", w.anna).body,
              "[" + entry("unban", "", times[2]) + "," + entry("ban", "Spam", times[1]) + "," +
                  entry("kick", "laut", times[0]) + "]");
    // The same entries for dora, except that the ban's reason is dropped because she lacks
    // BAN_MEMBERS.
    EXPECT_EQ(w.act("GET", "/moderation-log", w.dora).body,
              "[" + entry("unban", "", times[2]) + "," + entry("ban", "", times[1]) + "," +
                  entry("kick", "laut", times[0]) + "]");
}

// 1001 kicks are committed straight to state with created_ms 1 through 1001. The log keeps 1000
// and drops the oldest, so the newest-first reply runs from 1001 down to 2.
TEST(ModerationLog, HoldsTheNewestThousand) {
    ModerationWorld w;
    {
        std::scoped_lock lock{w.world.state().community_mutex};
        w.world.state().community_dirty = true;
        std::vector<core::Event> kicks;
        // Each kick has an empty reason and i as its time, so an entry's position can be read off
        // its timestamp.
        for (core::TimeMs i = 1; i <= 1001; ++i) kicks.emplace_back(core::MemberKicked{w.anna.user, w.bert.user, {}, i});
        w.world.state().commit(std::move(kicks));
    }
    auto reply = w.act("GET", "/moderation-log", w.anna);
    // The reply is parsed back into entries rather than compared as text; on failure, only its
    // first 200 characters are printed.
    auto read = json::read_json<std::vector<core::ModerationEntry>>(reply.body);
    ASSERT_TRUE(read) << reply.body.substr(0, 200);
    ASSERT_EQ(read->size(), 1000u);
    EXPECT_EQ(read->front().created_ms, 1001u);
    EXPECT_EQ(read->back().created_ms, 2u);
}

}  // namespace
}  // namespace corvane::server
