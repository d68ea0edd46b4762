// Invitations and the instance information through the real API router.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/forms/invite_json.hpp"
#include "core/src/invite_code.hpp"
#include "core/src/json/json.hpp"
#include "core/src/permissions.hpp"
#include "server/src/api/invites.hpp"
#include "server/src/base/join.hpp"
#include "server/tests/accounts_world.hpp"

namespace corvane::server {
namespace {

using core::Permissions;
using testing::AccountsWorld;
using testing::error_json;
using testing::registration;
using testing::SignedIn;

// The body that POST /invites answers with: the stored invite plus its plain code, which the tests
// read back through the json form below.
struct CreatedInvite {
    core::Invite invite;
    std::string code;
};

}  // namespace
}  // namespace corvane::server

namespace corvane::json {
// Registers CreatedInvite with the json library as a record with the fields "invite" and "code",
// which json::read_json needs in order to parse it.
template <>
inline constexpr auto form<corvane::server::CreatedInvite> = record<corvane::server::CreatedInvite>(
    "CreatedInvite", field("invite", &corvane::server::CreatedInvite::invite),
    field("code", &corvane::server::CreatedInvite::code));
}  // namespace corvane::json

namespace corvane::server {
namespace {

// An owner and two members, "anna" and "bert", without rights of their own yet.
struct InviteWorld {
    // Members are initialized in declaration order, so world exists before the owner and both
    // members are registered in it. Moving world below them would register into an unconstructed
    // object.
    AccountsWorld world;
    SignedIn owner = world.register_owner();
    SignedIn anna = world.register_member("anna");
    SignedIn bert = world.register_member("bert");

    // Posts an invite body as who, expects 201 and decodes the reply. If decoding fails it records
    // the failure and returns an empty CreatedInvite, so the test continues and fails on its own
    // checks.
    CreatedInvite create(const std::string& body, const SignedIn& who) {
        auto reply = world.post("/invites", body, who.token);
        EXPECT_EQ(reply.status, 201u) << body << " -> " << reply.body;
        auto read = json::read_json<CreatedInvite>(reply.body);
        EXPECT_TRUE(read.has_value()) << reply.body;
        return read ? read.value() : CreatedInvite{};
    }
    // Lists the invites visible to who; an unreadable body yields an empty vector.
    std::vector<core::Invite> list(const SignedIn& who) {
        auto reply = world.call("GET", "/invites", {}, who.token);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        auto read = json::read_json<std::vector<core::Invite>>(reply.body);
        return read ? read.value() : std::vector<core::Invite>{};
    }
    // Sends straight to the server with the full "/api/v1/instance" path and any query appended.
    // It folds status and body into one string such as "200 {...}", so a single comparison checks
    // both.
    std::string instance(std::string_view query = {}) {
        auto reply = world.server().send("GET", "/api/v1/instance" + std::string{query});
        EXPECT_TRUE(reply.has_value());
        return reply ? std::to_string(reply->status) + " " + reply->body : std::string{};
    }
    // Setting expires_ms to 1 under community_mutex puts the expiry long in the past without any
    // waiting.
    void expire(core::InviteId id) {
        std::scoped_lock lock{world.state().community_mutex};
        world.state().community.invites.at(id).expires_ms = 1;
    }
};

// grant() with the id of the role it made.
core::RoleId grant_role(AccountsWorld& world, core::UserId user, Permissions permissions, core::Position position) {
    // Reads next_id before grant(), so the returned value is the new role's id only if grant draws
    // exactly the next id.
    const core::RoleId next = world.state().next_id.load();
    world.grant(user, permissions, position);
    return next;
}

// Keeps the listing order, so comparing the result also checks that order.
std::vector<core::InviteId> ids_of(const std::vector<core::Invite>& invites) {
    std::vector<core::InviteId> ids;
    for (const auto& invite : invites) ids.push_back(invite.id);
    return ids;
}

// Each of the ten characters takes five bits, lowest group first, so 31<<45 sets only the tenth
// character. Only 50 bits are used; the 14 above them, all set by ~0ull<<50, change nothing.
TEST(InviteCode, TakesFiveBitsAtATimeFromTheLowestAndIgnoresTheTopFourteen) {
    EXPECT_EQ(api::invites::invite_code_from_bits(0), "0000000000");
    EXPECT_EQ(api::invites::invite_code_from_bits(1), "1000000000");
    EXPECT_EQ(api::invites::invite_code_from_bits(31ull << 45), "000000000Z");
    EXPECT_EQ(api::invites::invite_code_from_bits(~0ull), "ZZZZZZZZZZ");
    EXPECT_EQ(api::invites::invite_code_from_bits(~0ull << 50), "0000000000");
    // 0..9 in consecutive five-bit groups spell the alphabet's first ten letters.
    std::uint64_t counting = 0;
    for (std::uint64_t i = 0; i < 10; ++i) counting |= (i + 10) << (5 * i);
    EXPECT_EQ(api::invites::invite_code_from_bits(counting), "ABCDEFGHJK");
}

TEST(InviteCode, FreshCodesAreNormalAndDiffer) {
    std::set<std::string> seen;
    // Fifty fresh codes must already be in normal form. Requiring more than 45 distinct codes
    // leaves room for a few repeats.
    for (int i = 0; i < 50; ++i) {
        auto code = api::invites::generate_invite_code();
        EXPECT_EQ(core::normalize_invite_code(code), code);
        seen.insert(code);
    }
    EXPECT_GT(seen.size(), 45u);
}

TEST(Invites, CreationShowsTheCodeOnceAndKeepsItsDigest) {
    InviteWorld w;
    auto created = w.create("{}", w.owner);
    const auto& invite = created.invite;
    // The plain code appears only in this creation reply; the listing below must not contain it.
    ASSERT_EQ(created.code.size(), 10u);
    EXPECT_EQ(core::normalize_invite_code(created.code), created.code);
    // prefix stores the first four characters of the code.
    EXPECT_EQ(invite.prefix, created.code.substr(0, 4));
    EXPECT_EQ(invite.creator, w.owner.user);
    // The default lifetime is 604800000 ms, seven days, counted from creation; by default there is
    // no use limit and no role.
    EXPECT_EQ(invite.expires_ms, invite.created_ms + 604800000);
    EXPECT_EQ(invite.max_uses, std::nullopt);
    EXPECT_EQ(invite.uses, 0u);
    EXPECT_EQ(invite.role, std::nullopt);
    {
        std::scoped_lock lock{w.world.state().data_mutex};
        // The server keys the invite id by a digest of the code rather than by the code itself.
        EXPECT_EQ(w.world.state().data.invite_codes.at(core::invite_code_digest(created.code)), invite.id);
    }
    auto listed = w.world.call("GET", "/invites", {}, w.owner.token);
    EXPECT_EQ(listed.body, "[" + json::to_json(invite) + "]");
    EXPECT_EQ(listed.body.find(created.code), std::string::npos);

    // Lifetime: null never expires, the largest saturates; the array form counts too.
    EXPECT_EQ(w.create(R"({"expires_in_ms":null,"max_uses":3})", w.owner).invite.expires_ms, std::nullopt);
    // Adding the largest u64 lifetime to the creation time would overflow, so the expiry is
    // clamped to that maximum.
    EXPECT_EQ(w.create(R"({"expires_in_ms":18446744073709551615})", w.owner).invite.expires_ms,
              18446744073709551615ull);
    // The array form gives expires_in_ms and max_uses by position.
    auto as_array = w.create(R"([null,2])", w.owner).invite;
    EXPECT_EQ(as_array.expires_ms, std::nullopt);
    EXPECT_EQ(as_array.max_uses, 2u);
}

// A zero lifetime or zero uses fails validation before an id is drawn, so next_id stays unchanged.
TEST(Invites, ZeroLifetimeOrUsesIsRefusedBeforeAnIdIsDrawn) {
    InviteWorld w;
    for (std::string body : {R"({"expires_in_ms":0})", R"({"max_uses":0})"}) {
        SCOPED_TRACE(body);
        const auto before = w.world.state().next_id.load();
        auto reply = w.world.post("/invites", body, w.owner.token);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(reply.body, error_json("invalid_input", "Gültigkeit und Nutzungen müssen größer als null sein"));
        EXPECT_EQ(w.world.state().next_id.load(), before);
    }
    // 4294967296 is 2^32, one past the u32 range. That value, a negative count and a repeated key
    // all fail during deserialization instead, with read_json's data-shape prefix.
    for (std::string body : {R"({"max_uses":4294967296})", R"({"max_uses":-1})", R"({"role":1,"role":1})"}) {
        SCOPED_TRACE(body);
        auto reply = w.world.post("/invites", body, w.owner.token);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_TRUE(testing::message_of(reply).starts_with("Failed to deserialize the JSON body into the target type"))
            << reply.body;
    }
}

TEST(Invites, CreationRefusalsInTheirOrderAndTheOwnersFreedom) {
    InviteWorld w;
    auto& world = w.world;
    // A role at a very high position, inserted directly under community_mutex and held by no
    // member.
    const core::RoleId high = world.state().draw_id();
    {
        std::scoped_lock lock{world.state().community_mutex};
        core::Role role;
        role.id = high;
        role.name = "oben";
        role.position = 4000000000u;
        role.permissions = Permissions::from_bits_truncate(0x3fffff);
        world.state().community.server.roles[high] = role;
    }
    grant_role(world, w.anna.user, Permissions::CREATE_INVITES, 10);  // anna's rank is 10
    const auto same = grant_role(world, w.bert.user, Permissions::VIEW_CHANNEL, 10);
    const auto lower_with_more = grant_role(world, w.bert.user, Permissions::MANAGE_ROLES, 5);
    // A signed-in user who is no member.
    const std::string stranger = "stranger-token";
    {
        std::scoped_lock lock{world.state().data_mutex};
        // A session stored under the sha256 of the token, whose user is not a member of the
        // community.
        world.state().data.sessions[sha256(stranger)] = Session{1, 999999, 0};
    }

    struct Case {
        std::string who;
        std::string body;
        unsigned status;
        std::string error;
    };
    // The rows follow the check order: membership, then CREATE_INVITES, then whether the role
    // exists (even for the owner), then rank, then rights. A role at anna's own position 10 counts
    // as not below hers; position 5 passes the rank check but carries MANAGE_ROLES, which anna
    // lacks.
    const std::vector<Case> cases = {
        {stranger, "{}", 403, error_json("forbidden", "kein Mitglied dieser Community")},
        {w.bert.token, "{}", 403, error_json("forbidden", "fehlendes Recht Permissions(CREATE_INVITES)")},
        {w.anna.token, R"({"role":777777})", 404, error_json("not_found", "Rolle 777777 existiert nicht")},
        {w.owner.token, R"({"role":777777})", 404, error_json("not_found", "Rolle 777777 existiert nicht")},
        {w.anna.token, R"({"role":)" + std::to_string(same) + "}", 403,
         error_json("forbidden", "die Rolle steht nicht unter der eigenen höchsten Rolle")},
        {w.anna.token, R"({"role":)" + std::to_string(lower_with_more) + "}", 403,
         error_json("forbidden", "Rechte, die man selbst nicht hat, können nicht vergeben werden")},
        {w.anna.token, R"({"role":)" + std::to_string(high) + "}", 403,
         error_json("forbidden", "die Rolle steht nicht unter der eigenen höchsten Rolle")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto before = world.state().next_id.load();
        auto reply = world.post("/invites", c.body, c.who);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.error);
        // Unlike a zero lifetime, these refusals come after an id is drawn, so each request
        // advances next_id by one.
        EXPECT_EQ(world.state().next_id.load(), before + 1);  // the id is spent all the same
    }
    {
        std::scoped_lock lock{world.state().community_mutex};
        // No refused request left an invite or a code digest behind.
        EXPECT_TRUE(world.state().community.invites.empty());
        std::scoped_lock data_lock{world.state().data_mutex};
        EXPECT_TRUE(world.state().data.invite_codes.empty());
    }
    // The owner grants any existing role, even one above everyone with every right.
    EXPECT_EQ(w.create(R"({"role":)" + std::to_string(high) + "}", w.owner).invite.role, high);
    // A member grants a role below their own made of rights they hold.
    const auto granted = grant_role(world, w.anna.user, Permissions::CREATE_INVITES, 3);
    // Position 3 is below anna's 10, and the role holds only CREATE_INVITES, which she has.
    EXPECT_EQ(w.create(R"({"role":)" + std::to_string(granted) + "}", w.anna).invite.role, granted);
}

TEST(Invites, ListingAndRevocationFollowWhoMayManage) {
    InviteWorld w;
    auto& world = w.world;
    world.grant(w.anna.user, Permissions::CREATE_INVITES, 1);
    auto of_owner = w.create("{}", w.owner).invite;
    auto of_anna = w.create("{}", w.anna).invite;

    // The owner sees every invite in creation order and anna only her own. bert lacks
    // CREATE_INVITES and is refused, and MANAGE_INVITES alone later lets him see all of them.
    EXPECT_EQ(ids_of(w.list(w.owner)), (std::vector{of_owner.id, of_anna.id}));
    EXPECT_EQ(ids_of(w.list(w.anna)), (std::vector{of_anna.id}));
    auto refused = world.call("GET", "/invites", {}, w.bert.token);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, error_json("forbidden", "fehlendes Recht Permissions(CREATE_INVITES)"));
    world.grant(w.bert.user, Permissions::MANAGE_INVITES, 1);
    EXPECT_EQ(ids_of(w.list(w.bert)), (std::vector{of_owner.id, of_anna.id}));

    // Another's invitation looks exactly like one that does not exist.
    const auto path = "/invites/" + std::to_string(of_owner.id);
    // anna may not revoke the owner's invite; the 404 carries the same message as a missing id, so
    // the reply does not reveal that the invite exists.
    auto foreign = world.call("DELETE", path, {}, w.anna.token);
    EXPECT_EQ(foreign.status, 404u);
    EXPECT_EQ(foreign.body, error_json("not_found", "Einladung " + std::to_string(of_owner.id) + " existiert nicht"));
    auto missing = world.call("DELETE", "/invites/999999", {}, w.anna.token);
    EXPECT_EQ(missing.body, error_json("not_found", "Einladung 999999 existiert nicht"));
    // A non-numeric id fails path parsing and gets 400.
    EXPECT_EQ(world.call("DELETE", "/invites/x", {}, w.anna.token).status, 400u);

    // An expired invitation is still listed and revocable; MANAGE_INVITES revokes another's.
    w.expire(of_owner.id);
    EXPECT_EQ(ids_of(w.list(w.owner)), (std::vector{of_owner.id, of_anna.id}));
    EXPECT_EQ(world.call("DELETE", path, {}, w.bert.token).status, 204u);
    EXPECT_EQ(world.call("DELETE", "/invites/" + std::to_string(of_anna.id), {}, w.anna.token).status, 204u);
    EXPECT_EQ(w.list(w.owner).size(), 0u);
    std::scoped_lock lock{world.state().data_mutex};
    // Revocation removes the code digests as well.
    EXPECT_TRUE(world.state().data.invite_codes.empty());
}

TEST(Invites, RegistrationWithAFreshCodeUntilItsUsesRunOutAndAfterExpiry) {
    InviteWorld w;
    auto& world = w.world;
    // The owner gets a fresh role, whose id becomes the role the invite hands out.
    const auto role = grant_role(world, w.owner.user, Permissions::VIEW_CHANNEL, 1);  // a role to hand out
    world.set_policy(core::JoinPolicy::invite);
    auto created = w.create(R"({"max_uses":2,"role":)" + std::to_string(role) + "}", w.owner);
    // Typed as people type it: lower case, with a dash.
    std::string typed = created.code.substr(0, 5) + "-" + created.code.substr(5);
    for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto with_code = [&](std::string_view name, const std::string& code) {
        return registration(name, ",\"invite\":\"" + code + "\"");
    };

    // Two registrations use up max_uses 2; the third is refused with invite_invalid.
    auto carla = world.register_ok(with_code("carla", typed));
    world.register_ok(with_code("dora", created.code));
    auto third = world.post("/auth/register", with_code("emil", created.code));
    EXPECT_EQ(third.status, 403u);
    EXPECT_EQ(third.body, error_json("invite_invalid", "Einladung ist unbekannt, widerrufen oder aufgebraucht"));
    {
        std::scoped_lock lock{world.state().community_mutex};
        const auto& community = world.state().community;
        EXPECT_EQ(community.invites.at(created.invite.id).uses, 2u);
        // carla received the invite's role at server scope.
        const auto& assignments = community.members.at(carla.user).assignments;
        EXPECT_NE(std::find(assignments.begin(), assignments.end(), core::RoleAssignment{role, core::Scope::server()}),
                  assignments.end());
    }

    auto later = w.create("{}", w.owner);
    w.expire(later.invite.id);
    // An expired invite gets its own error code, invite_expired.
    auto expired = world.post("/auth/register", with_code("fritz", later.code));
    EXPECT_EQ(expired.status, 403u);
    EXPECT_EQ(expired.body, error_json("invite_expired", "Einladung ist abgelaufen"));
}

// The endpoint needs no token. setup_required is true until an owner exists, and join_policy
// follows set_policy.
TEST(Instance, AnswersWhatAClientNeedsBeforeRegistering) {
    AccountsWorld world{core::JoinPolicy::invite};
    auto reply = world.server().send("GET", "/api/v1/instance");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->content_type, "application/json");
    EXPECT_EQ(reply->body, R"({"name":"Test","join_policy":"invite","protocol_version":1,"setup_required":true})");
    world.register_owner();
    world.set_policy(core::JoinPolicy::password);
    EXPECT_EQ(world.server().send("GET", "/api/v1/instance")->body,
              R"({"name":"Test","join_policy":"password","protocol_version":1,"setup_required":false})");
    // Reading the instance information records no failures.
    EXPECT_EQ(world.recent_failures(), 0u);
}

TEST(Instance, ChecksAQueriedCodeWithoutUsingIt) {
    InviteWorld w;
    auto valid = w.create(R"({"max_uses":1})", w.owner);
    auto expired = w.create(R"({"max_uses":1})", w.owner);
    w.expire(expired.invite.id);
    {
        // Expired and used up: expiry is told.
        std::scoped_lock lock{w.world.state().community_mutex};
        // This invite is both expired and used up, and the check reports expired, so expiry is
        // examined before uses.
        w.world.state().community.invites.at(expired.invite.id).uses = 1;
    }
    auto revoked = w.create("{}", w.owner);
    EXPECT_EQ(w.world.call("DELETE", "/invites/" + std::to_string(revoked.invite.id), {}, w.owner.token).status, 204u);

    const std::string head = R"(200 {"name":"Test","join_policy":"open","protocol_version":1,"setup_required":false,)";
    std::string spaced;  // "+" is a blank in a query, and blanks between groups are forgiven
    for (char c : valid.code) (spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(c)))) += '+';
    struct Case {
        std::string query;
        std::string status;
        std::size_t failures;  // recorded so far
    };
    // Every result other than valid, including an empty value and a bare "invite" key, adds one
    // recorded failure; valid checks add none, and other parameters are ignored. "%2D" decodes to
    // a dash.
    const std::vector<Case> cases = {
        {"?invite=" + valid.code, "valid", 0},
        {"?invite=" + spaced + "&other=1&other=2", "valid", 0},
        {"?invite=" + valid.code.substr(0, 4) + "%2D" + valid.code.substr(4), "valid", 0},
        {"?invite=" + expired.code, "expired", 1},
        {"?invite=" + revoked.code, "invalid", 2},
        {"?invite=", "invalid", 3},
        {"?x=1&invite", "invalid", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(w.instance(c.query), head + R"("invite":")" + c.status + "\"}");
        EXPECT_EQ(w.world.recent_failures(), c.failures);
    }
    {
        std::scoped_lock lock{w.world.state().community_mutex};
        // Checking a code through the instance endpoint does not consume a use.
        EXPECT_EQ(w.world.state().community.invites.at(valid.invite.id).uses, 0u);
    }
    // The fifth failure, then the limiter refuses even a good code; without a code all is well.
    EXPECT_EQ(w.instance("?invite=ZZZZZZZZZZ"), head + R"("invite":"invalid"})");
    EXPECT_EQ(w.instance("?invite=" + valid.code),
              "429 " + error_json("rate_limited", "zu viele Fehlversuche, bitte später erneut versuchen"));
    EXPECT_EQ(w.world.recent_failures(), 5u);
    // Without an invite parameter the endpoint answers normally and leaves out the "invite" field:
    // head without its trailing comma, plus "}".
    EXPECT_EQ(w.instance("?other=1"), head.substr(0, head.size() - 1) + "}");
}

// A repeated invite parameter is rejected by the query reader as plain text rather than as a JSON
// error body, and it records no failure.
TEST(Instance, InviteGivenTwiceIsRefusedByTheQueryReaderInPlainText) {
    InviteWorld w;
    auto reply = w.world.server().send("GET", "/api/v1/instance?invite=a&invite=b");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    EXPECT_TRUE(reply->content_type.starts_with("text/plain")) << reply->content_type;
    EXPECT_EQ(reply->body, "Failed to deserialize query string: duplicate field `invite`");
    EXPECT_EQ(w.world.recent_failures(), 0u);
}

}  // namespace
}  // namespace corvane::server
