/*
 * Covers three pieces of joining. First, finding the client address behind proxies:
 * X-Forwarded-For is read only when the direct peer is in the trusted list. Second, JoinFailures,
 * which keeps failure times per address and counts those from the last minute. Third,
 * check_invite, which looks the typed code up among hashed invitation codes in AppState, records
 * one failure for the client on each refusal, and answers rate_limited once five failures fall
 * within a minute. InviteWorld builds a state holding one invitation so each check runs against a
 * known code and id.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/invite_code.hpp"
#include "server/src/base/join.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/state/invite_check.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;

// value() throws on text that does not parse, so a malformed address in a test case surfaces as an
// exception.
ClientAddr addr(std::string_view text) { return ClientAddr::parse(text).value(); }

struct ForwardCase {
    const char* name;
    std::string_view peer;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string_view expected;
};

TEST(ClientAddress, LooksThroughTrustedProxiesOnly) {
    const std::vector<ClientAddr> trusted = {addr("10.0.0.1"), addr("::1")};
    // The right-most usable item decides, and a blank line or a line with a control byte defers to
    // the line before it. An item that does not parse (a port, brackets, garbage) makes the result
    // fall back to the peer instead of trying items further left.
    const std::vector<ForwardCase> cases = {
        {"untrusted peer ignores the header", "192.0.2.9", {{"X-Forwarded-For", "198.51.100.1"}}, "192.0.2.9"},
        {"trusted peer without header", "10.0.0.1", {}, "10.0.0.1"},
        {"single item", "10.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
        {"right-most item decides", "10.0.0.1", {{"X-Forwarded-For", "198.51.100.1, 198.51.100.2"}}, "198.51.100.2"},
        {"trailing comma skipped", "10.0.0.1", {{"X-Forwarded-For", "198.51.100.1,"}}, "198.51.100.1"},
        {"item with port falls back to the peer", "10.0.0.1", {{"X-Forwarded-For", "198.51.100.1:80"}}, "10.0.0.1"},
        {"bracketed v6 falls back to the peer", "10.0.0.1", {{"X-Forwarded-For", "[2001:db8::1]"}}, "10.0.0.1"},
        {"v6 item", "10.0.0.1", {{"X-Forwarded-For", " 2001:db8::1 "}}, "2001:db8::1"},
        {"last header line decides", "10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2, 198.51.100.3"}}, "198.51.100.3"},
        {"blank last line defers to the one before", "10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", " , "}}, "198.51.100.1"},
        {"line with a control byte is skipped", "10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2\x01"}}, "198.51.100.1"},
        {"garbage decides for the peer", "10.0.0.1", {{"X-Forwarded-For", "198.51.100.1, nonsense"}}, "10.0.0.1"},
        {"trusted v6 proxy", "::1", {{"X-Forwarded-For", "198.51.100.4"}}, "198.51.100.4"},
        {"mapped form of a trusted v4 is not trusted", "::ffff:10.0.0.1", {{"X-Forwarded-For", "198.51.100.4"}},
         "::ffff:10.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_client_addr(addr(c.peer), trusted, net::Headers{c.headers}), addr(c.expected));
    }
    // A default ClientAddr peer stays unknown even though a trusted list is given.
    EXPECT_TRUE(resolve_client_addr(ClientAddr{}, trusted, net::Headers{}).is_unknown());
}

TEST(ClientAddress, MappedAndPlainV4AreDifferentClients) {
    EXPECT_NE(addr("10.0.0.1"), addr("::ffff:10.0.0.1"));
    EXPECT_NE(ClientAddrHash{}(addr("10.0.0.1")), ClientAddrHash{}(ClientAddr{}));
    // Refused inputs: empty text, too few or too many parts, a leading zero, a zone suffix, and a
    // host name.
    for (auto bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "fe80::1%eth0", "example.org"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ClientAddr::parse(bad));
    }
}

TEST(JoinFailures, CountsOnlyTheLastMinute) {
    JoinFailures failures;
    const auto a = addr("192.0.2.1");
    const auto b = addr("192.0.2.2");
    // t0 lies 1000 s after the clock's epoch so that t0 - 5s is still a valid time point.
    const auto t0 = JoinFailures::Clock::time_point{} + 1000s;
    for (int i = 0; i < 5; ++i) failures.record(a, t0 + std::chrono::seconds(i));
    EXPECT_EQ(failures.count_recent(a, t0 + 10s), 5u);
    EXPECT_EQ(failures.count_recent(b, t0 + 10s), 0u);
    // A failure counts while it is less than 60 s old. The first failure, at t0, is exactly 60 s
    // old at t0 + 60s and drops out, leaving 4.
    EXPECT_EQ(failures.count_recent(a, t0 + 59s + 999ms), 5u) << "59.999 s is still inside";
    EXPECT_EQ(failures.count_recent(a, t0 + 60s), 4u) << "the oldest has aged out";
    // The failure dropped at t0 + 60s stays gone, and an earlier reading time removes nothing
    // further.
    EXPECT_EQ(failures.count_recent(a, t0 - 5s), 4u) << "a reading from the past drops nothing";
    // Another client's failure forgets every address whose newest failure is a minute old.
    failures.record(b, t0 + 64s);
    EXPECT_EQ(failures.tracked_addresses(), 1u);
    EXPECT_EQ(failures.count_recent(a, t0 + 64s), 0u);
}

// One community invitation with its code registered the way invitation creation does it.
struct InviteWorld {
    std::shared_ptr<AppState> state;
    // Only sha256 of this code is stored in invite_codes, mapped to the id, so check_invite has to
    // hash the typed code after normalising it.
    std::string code = "ABCDE12345";
    core::InviteId id = 9;

    explicit InviteWorld(core::Invite invite) {
        AppState::Init init;
        init.community = core::Community::empty("Test");
        // The invitation's own id is set to match its key in the invites map.
        invite.id = id;
        init.community.invites.emplace(id, invite);
        init.data.invite_codes.emplace(sha256(code), id);
        state = AppState::create(std::move(init));
    }
};

TEST(CheckInvite, RefusesUnknownExpiredAndUsedUpCodes) {
    const auto now = now_ms();
    struct Case {
        const char* name;
        core::Invite invite;
        std::string_view typed;
        std::optional<std::string_view> code;  // none: accepted
    };
    auto invite = [](std::optional<core::TimeMs> expires, std::optional<std::uint32_t> max_uses, std::uint32_t uses) {
        core::Invite made;
        made.expires_ms = expires;
        made.max_uses = max_uses;
        made.uses = uses;
        return made;
    };
    // Expiry is judged before uses: an invite both expired and used up reports invite_expired,
    // while one that is only used up reports invite_invalid. Lowercase letters, a dash and a
    // trailing space are all accepted.
    const std::vector<Case> cases = {
        {"plain", {}, "ABCDE12345", std::nullopt},
        {"typed loosely", {}, "abcde-12345 ", std::nullopt},
        {"unknown code", {}, "ABCDE12346", "invite_invalid"},
        {"not a code", {}, "?", "invite_invalid"},
        {"expired", invite(now - 1, {}, 0), "ABCDE12345", "invite_expired"},
        {"expired and used up", invite(now - 1, 3, 3), "ABCDE12345", "invite_expired"},
        {"expires later", invite(now + 60'000, {}, 0), "ABCDE12345", std::nullopt},
        {"used up", invite({}, 3, 3), "ABCDE12345", "invite_invalid"},
        {"one use left", invite({}, 3, 2), "ABCDE12345", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world per case keeps recorded failures from carrying over between cases.
        InviteWorld world{c.invite};
        auto checked = check_invite(*world.state, addr("192.0.2.1"), c.typed);
        if (!c.code) {
            ASSERT_TRUE(checked);
            EXPECT_EQ(checked.value(), world.id);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(json_name(checked.error().code), *c.code);
        EXPECT_EQ(checked.error().status, 403);
        std::scoped_lock lock{world.state->data_mutex};
        // Each refusal records exactly one failure for the client.
        EXPECT_EQ(world.state->data.join_failures.count_recent(addr("192.0.2.1"), JoinFailures::Clock::now()), 1u);
    }
}

TEST(CheckInvite, FiveFailuresBlockEvenAValidCodeForAMinute) {
    InviteWorld world{core::Invite{}};
    const auto client = addr("192.0.2.1");
    const auto t0 = JoinFailures::Clock::now();
    for (int i = 0; i < 5; ++i) {
        // Explicit times, one second apart, make the window independent of how fast the test runs.
        auto failed = check_invite(*world.state, client, "WRONG00000", t0 + std::chrono::seconds(i));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, ErrorCode::invite_invalid);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {  // retrying while blocked does not extend the block
        auto blocked = check_invite(*world.state, client, world.code, t0 + 10s);
        ASSERT_FALSE(blocked);
        // Once blocked, even the correct code is refused with rate_limited.
        EXPECT_EQ(blocked.error(), ApiError::of(ErrorCode::rate_limited,
                                                "zu viele Fehlversuche, bitte später erneut versuchen"));
    }
    EXPECT_TRUE(check_invite(*world.state, addr("192.0.2.2"), world.code, t0 + 10s)) << "others are not blocked";
    // At t0 + 60s the failure from t0 has aged out, leaving 4, which is below five. This also
    // shows that the blocked attempts at t0 + 10s were not recorded, or the count would still be
    // at least five.
    EXPECT_TRUE(check_invite(*world.state, client, world.code, t0 + 60s)) << "the oldest failure has aged out";
}

}  // namespace
}  // namespace corvane::server
