/*
 * Tests signing up, signing in and out, and the setup check through AccountsWorld behind the real
 * router. It also tests the plain rules in api::auth: name and password checks, hash verification
 * and the shared dummy hash. Registration refusals form a parameterised suite: each RefusalCase
 * arranges the world, posts one body, and checks the exact error, how many failures were recorded,
 * and that no account was added and no id drawn. Further tests cover the roads that admit, the
 * limit after five recorded failures that answers 429 on guarded roads, and two first
 * registrations racing for ownership. State that no route here creates, such as pending bots, is
 * written directly under the state's mutexes.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/json.hpp"
#include "server/src/api/auth.hpp"
#include "server/src/base/auth.hpp"
#include "server/tests/accounts_world.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using core::JoinPolicy;
using testing::AccountsWorld;
using testing::error_json;
using testing::HttpReply;
using testing::registration;
using testing::SignedIn;

// Compared as whole bodies, so any change to these messages must be made here too.
constexpr std::string_view kBotTokenUnknown =
    "Bot-Token ist auf dieser Instanz unbekannt, schon eingelöst oder widerrufen. Stammt er aus den "
    "Servereinstellungen genau dieser Instanz, und lief der Server seit dem Erstellen ohne Neustart?";
constexpr std::string_view kRateLimited = "zu viele Fehlversuche, bitte später erneut versuchen";
constexpr std::string_view kClosed = "Registrierung nur mit Einladung oder Server-Passwort";
constexpr std::string_view kInviteInvalid = "Einladung ist unbekannt, widerrufen oder aufgebraucht";
// The code add_invite stores. The tests also send it in other spellings (lower case, a dash,
// blanks inside and around), and it still matches.
constexpr std::string_view kValidCode = "ABCDE12345";

// Quotes and escapes the text as a JSON string, so tokens padded with blanks, tabs or newlines can
// be placed in bodies.
std::string json_text(std::string_view text) {
    std::string out;
    json::Writer w{out};
    w.string(text);
    return out;
}

// A pending bot reserving `name`; returns its token.
std::string add_pending_bot(AppState& state, std::string_view name) {
    // The world keeps only the digest, mapped to the bot id. The text is what a client would send.
    auto token = new_token();
    const auto id = state.draw_id();
    // No user is set on the record, so the bot is still pending and its name is held for the bot
    // road.
    std::scoped_lock lock{state.data_mutex};
    Bot bot;
    bot.id = id;
    bot.username = std::string{name};
    bot.created_by = 1;
    state.data.bots[id] = bot;
    state.data.bot_tokens[token.digest] = id;
    return token.token;
}

// ---------------------------------------------------------------- rules

TEST(AccountRules, UserNames) {
    // Covers the maximum length and every allowed kind of byte: lower case, digits, dot,
    // underscore and dash.
    const std::string longest = "a.b_c-0123456789abcdefghijklmnop";  // 32 bytes, every kind of byte
    ASSERT_EQ(longest.size(), 32u);
    struct Case {
        std::string name;
        bool valid;
    };
    // Refused are one byte, 33 bytes, an upper-case letter, a blank, a non-ASCII letter, the empty
    // name, and a leading blank, which is not trimmed.
    const std::vector<Case> cases = {
        {"ab", true}, {longest, true}, {"a", false}, {longest + "x", false}, {"Ab", false},
        {"a b", false}, {"ä.b", false}, {"", false}, {" ab", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::auth::is_valid_username(c.name), c.valid);
    }
}

TEST(AccountRules, PasswordsCountCharactersNotBytes) {
    std::string two_byte_eight;
    for (int i = 0; i < 8; ++i) two_byte_eight += "ä";
    std::string two_byte_600;
    for (int i = 0; i < 600; ++i) two_byte_600 += "ä";
    std::string two_byte_seven;
    for (int i = 0; i < 7; ++i) two_byte_seven += "ä";
    struct Case {
        const char* name;
        std::string password;
        bool valid;
    };
    // The lower bound counts characters: 7 two-byte letters (14 bytes) fail even though they
    // exceed 8 bytes. At the top, 600 such letters are refused too, so 1200 bytes are too many
    // although they are only 600 characters.
    const std::vector<Case> cases = {
        {"8 two-byte characters (16 bytes)", two_byte_eight, true},
        {"7 two-byte characters (14 bytes)", two_byte_seven, false},
        {"1024 ASCII", std::string(1024, 'x'), true},
        {"1025 ASCII", std::string(1025, 'x'), false},
        {"600 two-byte characters (1200 bytes)", two_byte_600, false},
        {"7 ASCII", "1234567", false},
        {"blanks count, nothing is trimmed", "   ab   ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::auth::is_valid_password(c.password), c.valid);
    }
}

TEST(PasswordHash, VerifiesOnlyTheRightPasswordAndRefusesNonPhcText) {
    // hash_password gives a PHC text, and password_matches accepts it only with the same password.
    const auto hash = hash_password("richtig-1");
    EXPECT_TRUE(api::auth::password_matches(hash, "richtig-1"));
    EXPECT_FALSE(api::auth::password_matches(hash, "richtig-2"));
    // Empty text, a truncated argon2id text and a plain password in place of a hash are each
    // refused rather than matched.
    EXPECT_FALSE(api::auth::password_matches("", "richtig-1"));
    EXPECT_FALSE(api::auth::password_matches("$argon2id$kaputt", "richtig-1"));
    EXPECT_FALSE(api::auth::password_matches("richtig-1", "richtig-1"));
}

TEST(PasswordHash, DummyHashIsMadeOnceAndIsAUsablePhcString) {
    const std::string& first = api::auth::dummy_password_hash();
    // The same address on both calls shows that one instance is made and then kept.
    EXPECT_EQ(&first, &api::auth::dummy_password_hash());
    // A complete PHC string with the argon2id prefix and these fixed parameters.
    EXPECT_EQ(first.size(), 97u);
    EXPECT_TRUE(first.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
}

// ---------------------------------------------------------------- setup check

TEST(SetupCheck, RightTokenPassesWithoutBeingConsumed) {
    AccountsWorld world;
    // The token is 64 characters. Blanks, tabs and line ends around it are trimmed before
    // comparing. A passing check neither consumes the token nor records a failure.
    const auto token = world.setup_token();
    ASSERT_EQ(token.size(), 64u);
    for (const std::string& typed : {token, "  " + token + "\n", "\t" + token + "\r\n"}) {
        auto reply = world.post("/setup/check", R"({"setup_token":)" + json_text(typed) + "}");
        EXPECT_EQ(reply.status, 204u) << reply.body;
    }
    EXPECT_EQ(world.setup_token(), token);
    EXPECT_EQ(world.recent_failures(), 0u);
}

TEST(SetupCheck, WrongTokenAndFinishedSetupAreRecordedUntilTheLimit) {
    AccountsWorld world;
    const auto token = world.setup_token();
    const auto wrong = error_json("setup_token_invalid", "Setup-Token ist falsch");
    // A wrong token is refused and counted as the first failure.
    auto reply = world.post("/setup/check", R"({"setup_token":"nope"})");
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, wrong);
    // Registering the owner ends setup, and from then on even the former token is wrong.
    world.register_owner();
    // The token that used to be right is now just wrong, and counted.
    for (int i = 0; i < 4; ++i) {
        reply = world.post("/setup/check", R"({"setup_token":)" + json_text(token) + "}");
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(reply.body, wrong);
    }
    // One failure plus four makes five recorded failures, which reaches the limit, so the next
    // check is answered 429.
    EXPECT_EQ(world.recent_failures(), 5u);
    reply = world.post("/setup/check", R"({"setup_token":)" + json_text(token) + "}");
    EXPECT_EQ(reply.status, 429u);
    EXPECT_EQ(reply.body, error_json("rate_limited", kRateLimited));
    EXPECT_EQ(world.recent_failures(), 5u);  // the refusal at the limit is not counted
}

// The JSON reader names the missing field, and "token" is not taken in its place.
TEST(SetupCheck, BodyWithoutTokenIsInvalidInput) {
    AccountsWorld world;
    auto reply = world.post("/setup/check", R"({"token":"x"})");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_NE(testing::message_of(reply).find("missing field `setup_token`"), std::string::npos) << reply.body;
}

// ---------------------------------------------------------------- registration

TEST(Registration, FirstAccountWithTheSetupTokenBecomesOwnerWhateverElseItCarries) {
    // Invite policy, and the body also carries a bot token, an unknown invitation and a server
    // password. Before setup only the setup token counts, here padded with a blank and a newline.
    AccountsWorld world{JoinPolicy::invite};
    const auto extra = ",\"setup_token\":" + json_text(" " + world.setup_token() + "\n") +
                       R"(,"bot_token":"x","invite":"zzzz","server_password":"y")";
    const SignedIn owner = world.register_ok(registration("chefin", extra));
    EXPECT_EQ(owner.token.size(), 64u);
    {
        std::scoped_lock lock{world.state().community_mutex};
        const auto& community = world.state().community;
        EXPECT_EQ(community.server.owner, owner.user);
        ASSERT_TRUE(community.members.contains(owner.user));
        EXPECT_FALSE(community.members.at(owner.user).profile.bot);
        // No invitation was created or redeemed along the way.
        EXPECT_EQ(community.invites.size(), 0u);
    }
    // After the first account the world reports no setup token.
    EXPECT_EQ(world.setup_token(), "");
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, owner.token).status, 200u);
}

TEST(Registration, SetupTokenFileIsRemovedWithTheFirstAccount) {
    testing::TempDir dir;
    const auto file = dir.path() / "setup-token";
    // The world is told where the token file lives. The test writes the file, and the first
    // account must delete it.
    AccountsWorld world{JoinPolicy::invite, file};
    std::ofstream{file} << world.setup_token() << '\n';
    world.register_owner();
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Every refusal of the admission pass, in the order the roads are tried.
struct RefusalCase {
    const char* name;
    JoinPolicy policy;
    std::function<std::string(AccountsWorld&)> body;  // may arrange the world first
    unsigned status;
    std::string code;
    std::string message;
    // The value of recent_failures expected after the request. Only refusals on guarded roads add
    // to it.
    std::size_t recorded;
};

class RegistrationRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each case starts after setup: the owner exists first, then the case's policy is set.
TEST_P(RegistrationRefusal, AnswersItsRefusalAndCountsOnlyGuardedFailures) {
    const auto& c = GetParam();
    AccountsWorld world;
    world.register_owner();
    world.set_policy(c.policy);
    const std::string body = c.body(world);
    // Taken after the body is built, because a case may draw ids or add records while arranging
    // the world.
    const auto next_id = world.state().next_id.load();
    const auto accounts = [&] {
        std::scoped_lock lock{world.state().data_mutex};
        return world.state().data.accounts.size();
    }();
    auto reply = world.post("/auth/register", body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, error_json(c.code, c.message));
    EXPECT_EQ(world.recent_failures(), c.recorded);
    std::scoped_lock lock{world.state().data_mutex};
    EXPECT_EQ(world.state().data.accounts.size(), accounts);
    EXPECT_EQ(world.state().next_id.load(), next_id);  // refused before an id was drawn
}

const std::string kNameRule = "Benutzername muss 2 bis 32 Zeichen aus a-z, 0-9, _ . - haben";
const std::string kPasswordRule = "Passwort muss 8 bis 1024 Zeichen haben";

// Names each test after its case, so the names must be unique identifiers. The cases without
// arranging cover these rules: an empty bot_token still takes the bot road and counts; a blank
// invitation is treated as none; a stored server password that is not sent closes the road; with
// none stored any sent password is wrong; the name and password rules apply only after a road
// admits, so the invalid name "N" under invite policy gets the closed answer.
INSTANTIATE_TEST_SUITE_P(
    Roads, RegistrationRefusal,
    ::testing::Values(
        RefusalCase{"SetupTokenIgnoredAfterSetup", JoinPolicy::invite,
                    [](AccountsWorld&) { return registration("neu", R"(,"setup_token":"x")"); }, 403,
                    "registration_closed", std::string{kClosed}, 0},
        RefusalCase{"EmptyBotTokenTakesTheBotRoad", JoinPolicy::open,
                    [](AccountsWorld&) { return registration("neu", R"(,"bot_token":"")"); }, 403,
                    "bot_token_invalid", std::string{kBotTokenUnknown}, 1},
        RefusalCase{"BotTokenOfAnotherName", JoinPolicy::open,
                    [](AccountsWorld& w) {
                        // The bot holds "robo". Its token under another name is refused with a
                        // message naming both, and it counts as a failure.
                        auto token = add_pending_bot(w.state(), "robo");
                        return registration("andere", ",\"bot_token\":" + json_text(token));
                    },
                    403, "bot_token_invalid", "Dieser Bot-Token gilt für den Benutzernamen „robo“, nicht „andere“", 1},
        RefusalCase{"BotTokenWinsOverInvitationAndPassword", JoinPolicy::open,
                    [](AccountsWorld& w) {
                        w.add_invite(kValidCode);
                        // A valid invitation exists, yet the unknown bot token decides: the bot
                        // road is tried first and does not fall back.
                        return registration("neu", R"(,"bot_token":"nope","invite":"ABCDE12345","server_password":"x")");
                    },
                    403, "bot_token_invalid", std::string{kBotTokenUnknown}, 1},
        RefusalCase{"BannedNameBeforeTheInvitation", JoinPolicy::invite,
                    [](AccountsWorld& w) {
                        w.add_invite(kValidCode);
                        // The ban on the name is checked before the valid invitation is used, and
                        // a ban is not counted.
                        w.ban(77, "boese");
                        return registration("boese", R"(,"invite":"ABCDE12345")");
                    },
                    403, "banned", "dieser Benutzername ist gesperrt", 0},
        RefusalCase{"WrongInvitationUnderOpenPolicy", JoinPolicy::open,
                    [](AccountsWorld&) { return registration("neu", R"(,"invite":"ZZZZZ99999")"); }, 403,
                    "invite_invalid", std::string{kInviteInvalid}, 1},
        RefusalCase{"ExpiredInvitation", JoinPolicy::invite,
                    [](AccountsWorld& w) {
                        // An expiry of 1 ms lies in the past. The lower-case, dashed code still
                        // matches kValidCode, so the answer is expiry rather than unknown.
                        w.add_invite(kValidCode, /*expires_ms=*/1);
                        return registration("neu", R"(,"invite":"abcde-12345")");
                    },
                    403, "invite_expired", "Einladung ist abgelaufen", 1},
        RefusalCase{"UsedUpInvitation", JoinPolicy::invite,
                    [](AccountsWorld& w) {
                        // One use is allowed and already taken, set directly under the community
                        // lock. A used-up invitation gets the same answer as an unknown one.
                        auto id = w.add_invite(kValidCode, std::nullopt, 1);
                        std::scoped_lock lock{w.state().community_mutex};
                        w.state().community.invites[id].uses = 1;
                        return registration("neu", R"(,"invite":"ABCDE12345")");
                    },
                    403, "invite_invalid", std::string{kInviteInvalid}, 1},
        RefusalCase{"BlankInvitationCountsAsNone", JoinPolicy::invite,
                    [](AccountsWorld&) { return registration("neu", R"(,"invite":"  \n")"); }, 403,
                    "registration_closed", std::string{kClosed}, 0},
        RefusalCase{"InvitePolicyIgnoresServerPassword", JoinPolicy::invite,
                    [](AccountsWorld& w) {
                        // Under invite policy even the right server password does not admit, and
                        // nothing is counted.
                        w.set_server_password("geheim-123");
                        return registration("neu", R"(,"server_password":"geheim-123")");
                    },
                    403, "registration_closed", std::string{kClosed}, 0},
        RefusalCase{"PasswordPolicyWithoutServerPassword", JoinPolicy::password,
                    [](AccountsWorld& w) {
                        // A password is stored but the body sends none, so the road is simply
                        // closed.
                        w.set_server_password("geheim-123");
                        return registration("neu");
                    },
                    403, "registration_closed", std::string{kClosed}, 0},
        RefusalCase{"PasswordPolicyWithNoneStored", JoinPolicy::password,
                    [](AccountsWorld&) { return registration("neu", R"(,"server_password":"irgendwas")"); }, 403,
                    "server_password_wrong", "Server-Passwort ist falsch", 1},
        RefusalCase{"WrongServerPassword", JoinPolicy::password,
                    [](AccountsWorld& w) {
                        // Off by one character, and counted like the other guarded failures.
                        w.set_server_password("geheim-123");
                        return registration("neu", R"(,"server_password":"geheim-124")");
                    },
                    403, "server_password_wrong", "Server-Passwort ist falsch", 1},
        RefusalCase{"NameRuleAfterAdmission", JoinPolicy::open,
                    [](AccountsWorld&) { return registration("Neu"); }, 400, "invalid_input", kNameRule, 0},
        RefusalCase{"PasswordRuleAfterNameRule", JoinPolicy::open,
                    [](AccountsWorld&) { return registration("neu", {}, std::string(1025, 'x')); }, 400,
                    "invalid_input", kPasswordRule, 0},
        RefusalCase{"NameRuleOnlyAfterTheRoadIsOpen", JoinPolicy::invite,
                    [](AccountsWorld&) { return registration("N"); }, 403, "registration_closed",
                    std::string{kClosed}, 0}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(Registration, SetupPendingRefusesEveryoneWithoutTheToken) {
    AccountsWorld world;  // "open" policy: still closed until the owner exists
    // Before setup the invitation and bot token are ignored, and only the setup token is asked
    // for.
    auto reply = world.post("/auth/register", registration("neu", R"(,"invite":"ABCDE12345","bot_token":"x")"));
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, error_json("setup_token_required",
                                     "Instanz ist noch nicht eingerichtet; das erste Konto braucht den Setup-Token"));
    // A wrong setup token on registration is refused but, unlike on /setup/check, it is not
    // counted.
    reply = world.post("/auth/register", registration("neu", R"(,"setup_token":"falsch")"));
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, error_json("setup_token_invalid", "Setup-Token ist falsch"));
    EXPECT_EQ(world.recent_failures(), 0u);
}

TEST(Registration, MissingFieldIsInvalidInput) {
    AccountsWorld world;
    // A body without "password" fails in the JSON reader.
    auto reply = world.post("/auth/register", R"({"username":"neu"})");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_NE(testing::message_of(reply).find("missing field `password`"), std::string::npos) << reply.body;
}

// The roads that admit, each checked by what the new member looks like.
TEST(Registration, OpenInvitationAndServerPasswordRoadsAdmitPlainMembers) {
    AccountsWorld world;
    world.register_owner();
    // Allows two uses; only the invited registration below takes one.
    const auto invite = world.add_invite(kValidCode, std::nullopt, 2);

    const SignedIn open = world.register_member("offen");
    world.set_policy(JoinPolicy::password);
    world.set_server_password("geheim-123");
    // Under "password" a valid invitation admits without the server password.
    const SignedIn invited = world.register_ok(registration("eingeladen", R"(,"invite":" abcde 12345 ")"));
    const SignedIn by_password = world.register_ok(registration("kennwort", R"(,"server_password":"geheim-123")"));

    std::scoped_lock lock{world.state().community_mutex};
    const auto& community = world.state().community;
    // All three roads give a plain member whose first assignment is the default role.
    for (const auto& who : {open, invited, by_password}) {
        ASSERT_TRUE(community.members.contains(who.user));
        const auto& member = community.members.at(who.user);
        EXPECT_FALSE(member.profile.bot);
        ASSERT_FALSE(member.assignments.empty());
        EXPECT_EQ(member.assignments.front().role, testing::kDefaultRole);
    }
    EXPECT_EQ(community.members.at(open.user).profile.username, "offen");
    EXPECT_EQ(community.invites.at(invite).uses, 1u);
}

TEST(Registration, BotRoadTakesTheReservedNameOnceAndMarksTheProfile) {
    AccountsWorld world;
    world.register_owner();
    // A pending bot holding the name "robo".
    const auto token = add_pending_bot(world.state(), "robo");

    // The reserved name is closed to every other road.
    auto reply = world.post("/auth/register", registration("robo"));
    EXPECT_EQ(reply.status, 409u);
    EXPECT_EQ(reply.body, error_json("conflict", "Benutzername ist vergeben"));

    // The token padded with blanks and a newline is trimmed, and it admits under the reserved
    // name.
    const SignedIn bot = world.register_ok(registration("robo", ",\"bot_token\":" + json_text("  " + token + "\n")));
    {
        std::scoped_lock lock{world.state().community_mutex};
        EXPECT_TRUE(world.state().community.members.at(bot.user).profile.bot);
    }
    {
        std::scoped_lock lock{world.state().data_mutex};
        // Redeeming removes the token. The record then points at the new user and notes when it
        // registered.
        EXPECT_TRUE(world.state().data.bot_tokens.empty());
        const auto& record = world.state().data.bots.begin()->second;
        EXPECT_EQ(record.user, bot.user);
        EXPECT_TRUE(record.registered_ms.has_value());
    }
    // The same token a second time is unknown.
    reply = world.post("/auth/register", registration("robo", ",\"bot_token\":" + json_text(token)));
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, error_json("bot_token_invalid", kBotTokenUnknown));
}

TEST(Registration, SecondPassRefusalsStillConsumeAnId) {
    AccountsWorld world;
    world.register_owner();
    world.register_member("vergeben");
    const auto bot_token = add_pending_bot(world.state(), "robo");
    world.ban(77, "robo");  // banned after its token was made: caught only in the second pass

    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
    };
    // Both refusals come after an id is drawn, so each request raises next_id by exactly one even
    // though no account is made.
    const std::vector<Case> cases = {
        {registration("vergeben"), 409, error_json("conflict", "Benutzername ist vergeben")},
        {registration("robo", ",\"bot_token\":" + json_text(bot_token)), 403,
         error_json("banned", "dieser Benutzername ist gesperrt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto next_id = world.state().next_id.load();
        auto reply = world.post("/auth/register", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        EXPECT_EQ(world.state().next_id.load(), next_id + 1);
    }
    std::scoped_lock lock{world.state().data_mutex};
    EXPECT_EQ(world.state().data.bot_tokens.size(), 1u);  // the banned bot's token was not redeemed
}

TEST(Registration, AfterFiveFailuresGuardedRoadsAnswer429ButOpenRoadStaysOpen) {
    AccountsWorld world;
    world.register_owner();
    world.add_invite(kValidCode);
    // Five wrong setup checks reach the limit, which registration shares.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(world.post("/setup/check", R"({"setup_token":"falsch"})").status, 403u);
    }
    const auto bot_token = add_pending_bot(world.state(), "robo");
    const auto limited = error_json("rate_limited", kRateLimited);
    // A valid bot token and a valid invitation are both answered 429 once the limit is reached.
    for (const auto& body : {registration("robo", ",\"bot_token\":" + json_text(bot_token)),
                             registration("neu", R"(,"invite":"ABCDE12345")")}) {
        auto reply = world.post("/auth/register", body);
        EXPECT_EQ(reply.status, 429u);
        EXPECT_EQ(reply.body, limited);
    }
    world.set_policy(JoinPolicy::password);
    world.set_server_password("geheim-123");
    // A correct server password is a guarded road too.
    auto reply = world.post("/auth/register", registration("neu", R"(,"server_password":"geheim-123")"));
    EXPECT_EQ(reply.status, 429u);
    EXPECT_EQ(reply.body, limited);
    // The 429 answers themselves are not counted.
    EXPECT_EQ(world.recent_failures(), 5u);

    world.set_policy(JoinPolicy::open);
    // The open road is not limited, so register_member still gets its 201.
    world.register_member("offen");
}

// Both requests carry the right token; the hashing between the two passes lets them overlap. The
// "invite" policy keeps a request that starts only after the other one finished from getting in
// by another road, so two 201s can only mean two owners.
TEST(Registration, ConcurrentFirstRegistrationsMakeExactlyOneOwner) {
    // Different names and the same name twice, so the loser may also meet a name conflict.
    struct Round {
        std::string first;
        std::string second;
    };
    const auto token_wrong = error_json("setup_token_invalid", "Setup-Token ist falsch");
    const auto name_taken = error_json("conflict", "Benutzername ist vergeben");
    const auto too_late = error_json("registration_closed", kClosed);
    for (const auto& round : {Round{"anna", "berta"}, Round{"anna", "anna"}, Round{"carl", "dora"}, Round{"emil", "emil"}}) {
        SCOPED_TRACE(round.first + " / " + round.second);
        AccountsWorld world{JoinPolicy::invite};
        const auto extra = ",\"setup_token\":" + json_text(world.setup_token());
        std::vector<HttpReply> replies(2);
        // A start barrier: each thread counts itself in and spins until both have, so the two
        // posts start together.
        std::atomic<int> ready{0};
        auto attempt = [&](int i, const std::string& name) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            // Each thread writes only its own slot of a vector sized beforehand, so the two
            // threads never touch the same element.
            replies[i] = world.post("/auth/register", registration(name, extra));
        };
        std::thread a{attempt, 0, round.first};
        std::thread b{attempt, 1, round.second};
        a.join();
        b.join();

        const auto winners = std::count_if(replies.begin(), replies.end(), [](const auto& r) { return r.status == 201; });
        // Exactly one owner, whatever the timing.
        ASSERT_EQ(winners, 1);
        const auto& loser = replies[0].status == 201 ? replies[1] : replies[0];
        const bool same_name = round.first == round.second;
        // The loser finds the setup token already gone, or registration closed (the owner exists
        // and it has no invitation), or, with the same name, that name taken.
        EXPECT_TRUE(loser.body == token_wrong || loser.body == too_late || (same_name && loser.body == name_taken))
            << loser.body;
        // Both locks are taken, community first, to read the owner, members and accounts together.
        std::scoped_lock community_lock{world.state().community_mutex};
        std::scoped_lock data_lock{world.state().data_mutex};
        ASSERT_EQ(world.state().data.accounts.size(), 1u);
        EXPECT_EQ(world.state().community.server.owner, world.state().data.accounts.begin()->second.user);
        EXPECT_EQ(world.state().community.members.size(), 1u);
        EXPECT_FALSE(world.state().data.setup_token.has_value());
    }
}

// ---------------------------------------------------------------- login and logout

TEST(Login, UnknownNameAndWrongPasswordLookAlike) {
    AccountsWorld world;
    world.register_owner("chefin");
    const auto refused = error_json("unauthorized", "Benutzername oder Passwort falsch");
    // An unknown name, a wrong password, an upper-case spelling and a trailing blank all get one
    // answer, so a reply does not tell whether a name exists.
    for (const auto& body : {registration("niemand"), registration("chefin", {}, "falsch-123"),
                             registration("Chefin"), registration("chefin ")}) {
        SCOPED_TRACE(body);
        auto reply = world.post("/auth/login", body);
        EXPECT_EQ(reply.status, 401u);
        EXPECT_EQ(reply.body, refused);
    }
}

TEST(Login, EachLoginOpensItsOwnSession) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner("chefin");
    // login() hides the raw reply, so one request is sent here to check the status and content
    // type.
    auto reply = world.post("/auth/login", registration("chefin"));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    const SignedIn first = world.login("chefin");
    const SignedIn second = world.login("chefin");
    EXPECT_EQ(first.user, owner.user);
    EXPECT_NE(first.token, second.token);
    // 64 lower-case hexadecimal characters, as the check below requires.
    EXPECT_EQ(first.token.size(), 64u);
    EXPECT_TRUE(std::all_of(first.token.begin(), first.token.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    std::scoped_lock lock{world.state().data_mutex};
    const auto& sessions = world.state().data.sessions;
    // Only digests are kept, never the token text.
    EXPECT_FALSE(sessions.contains(Digest{}));
    // Sessions are keyed by the sha256 digest of the token.
    ASSERT_TRUE(sessions.contains(sha256(first.token)));
    ASSERT_TRUE(sessions.contains(sha256(second.token)));
    // Two logins make two sessions with their own ids.
    EXPECT_NE(sessions.at(sha256(first.token)).id, sessions.at(sha256(second.token)).id);
}

TEST(Login, BannedAccountIsToldOnlyWithTheRightPassword) {
    AccountsWorld world;
    world.register_owner();
    const SignedIn member = world.register_member("mitglied");
    world.ban(member.user, "mitglied");
    // With a wrong password, a banned account gets the ordinary 401.
    auto reply = world.post("/auth/login", registration("mitglied", {}, "falsch-123"));
    EXPECT_EQ(reply.status, 401u);
    // Only with the right password is the ban revealed.
    reply = world.post("/auth/login", registration("mitglied"));
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, error_json("banned", "dieses Konto ist gesperrt"));
}

TEST(Logout, AlwaysAnswers204AndEndsOnlyTheNamedSession) {
    AccountsWorld world;
    const SignedIn owner = world.register_owner();
    const SignedIn other = world.login("owner");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // None of these names a live session: no header, a lower-case scheme, an unknown token, an
    // empty token. Each one still gets 204 with an empty body.
    const std::vector<Case> untouched = {
        {"no header", {}},
        {"lower-case scheme", {{"Authorization", "bearer " + owner.token}}},
        {"unknown token", {{"Authorization", "Bearer abc"}}},
        {"empty token", {{"Authorization", "Bearer "}}},
    };
    for (const auto& c : untouched) {
        SCOPED_TRACE(c.name);
        auto reply = world.server().send("POST", "/api/v1/auth/logout", c.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 204u);
        EXPECT_TRUE(reply->body.empty());
    }
    // The owner's session survived them all.
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, owner.token).status, 200u);

    // A proper header ends exactly that session, and the other one opened by login stays.
    auto reply = world.server().send("POST", "/api/v1/auth/logout", {{"Authorization", "Bearer " + owner.token}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204u);
    reply = world.server().send("GET", "/api/v1/users/@me/sessions", {{"Authorization", "Bearer " + owner.token}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401u);
    EXPECT_EQ(reply->body, error_json("unauthorized", "nicht angemeldet"));
    EXPECT_EQ(world.call("GET", "/users/@me/sessions", {}, other.token).status, 200u);
}

}  // namespace
}  // namespace corvane::server
