/*
 * Handles registration, login, logout and the setup-token check. Registration runs in two passes.
 * First, admit decides under short locks which road admits the newcomer: the first account by
 * setup token, a bot token, an invitation, an open policy or the server password. Then, once the
 * password has been hashed off the lock, store_first_account or store_member_account repeats the
 * checks that road depends on and inserts the account, because the state may have changed during
 * the waits. Every password check goes through password_matches on the password lane, using a
 * dummy hash when nothing is stored. Failed join attempts are counted per client address in
 * join_failures.
 */
#include "server/src/api/auth.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <argon2.h>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/src/join.hpp"
#include "core/src/json/json.hpp"
#include "server/src/api/blocking.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/base/config.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/state/invite_check.hpp"

// g++ 12 sees Asio's frame allocation (aligned_alloc behind the frame's operator new) and the
// frame's sized operator delete in one inlined body and takes them for a mismatched pair; Asio
// frees the frame through the matching path.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Closures handed to run_blocking are named locals, never temporaries inside the co_await:
// g++ 12 copies a closure temporary of a co_await expression bytewise into the coroutine frame,
// which breaks captured strings (their short-text buffer points back into the old place).

namespace corvane::server::api::auth {
namespace {

// The request body of registration; setup_token, bot_token, invite and server_password each steer
// admit onto a different road, and all four may be omitted.
struct Registration {
    std::string username;
    std::string password;
    std::optional<std::string> invite;
    std::optional<std::string> setup_token;
    std::optional<std::string> server_password;
    std::optional<std::string> bot_token;
};

// The login body; both members are required by its form.
struct Credentials {
    std::string username;
    std::string password;
};

// The setup-check body; the token is required here, unlike in Registration.
struct SetupCheck {
    std::string setup_token;
};

}  // namespace
}  // namespace corvane::server::api::auth

namespace corvane::json {
using corvane::server::api::auth::Credentials;
using corvane::server::api::auth::Registration;
using corvane::server::api::auth::SetupCheck;

template <>
inline constexpr auto form<Registration> = record<Registration>(
    "Registration", field("username", &Registration::username), field("password", &Registration::password),
    field("invite", &Registration::invite), field("setup_token", &Registration::setup_token),
    field("server_password", &Registration::server_password), field("bot_token", &Registration::bot_token));

template <>
inline constexpr auto form<Credentials> = record<Credentials>(
    "Credentials", field("username", &Credentials::username), field("password", &Credentials::password));

template <>
inline constexpr auto form<SetupCheck> = record<SetupCheck>("SetupCheck", field("setup_token", &SetupCheck::setup_token));
}  // namespace corvane::json

namespace corvane::server::api::auth {
namespace {

// Any text will do: a verification against its hash counts as a mismatch whatever matches.
constexpr std::string_view kDummyPassword = "corvane-dummy-password-never-valid";

// One message covers a token that is unknown, already redeemed or revoked, so the reply does not
// tell these cases apart.
constexpr std::string_view kBotTokenUnknown =
    "Bot-Token ist auf dieser Instanz unbekannt, schon eingelöst oder widerrufen. Stammt er aus den "
    "Servereinstellungen genau dieser Instanz, und lief der Server seit dem Erstellen ohne Neustart?";

ApiError banned_name_error() { return ApiError::of(ErrorCode::banned, "dieser Benutzername ist gesperrt"); }
ApiError registration_closed_error() {
    return ApiError::of(ErrorCode::registration_closed, "Registrierung nur mit Einladung oder Server-Passwort");
}
ApiError bot_token_unknown_error() { return ApiError::of(ErrorCode::bot_token_invalid, std::string{kBotTokenUnknown}); }

// Borrows the text inside the optional, so the view is valid only while that optional and its
// string live unchanged.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view{*text};
}

// How the first pass admitted the newcomer; the second pass re-checks what that road depends on.
struct FirstAccount {};
// Carries the bot record's key so that the second pass can confirm the record and one of its
// tokens still exist before redeeming.
struct BotRoad {
    std::uint64_t bot = 0;
};
// The invitation id that check_invite accepted; store_member_account hands it to use_invite, which
// may still refuse it.
struct InviteRoad {
    core::InviteId invite = 0;
};
struct PlainRoad {};
using Admission = std::variant<FirstAccount, BotRoad, InviteRoad, PlainRoad>;

// The bot road of the first pass: the token must name a bot record reserving exactly this name.
core::Result<Admission, ApiError> admit_bot(AppState& state, const ClientAddr& addr, const Registration& body) {
    // The failure limit is checked first, under the same data lock as the lookup. The token is
    // trimmed and hashed, then looked up in bot_tokens and after that in bots.
    const auto now = JoinFailures::Clock::now();
    std::scoped_lock lock{state.data_mutex};
    state.data_dirty = true;
    auto& data = state.data;
    if (auto limited = check_join_failures(data.join_failures, addr, now); !limited) return core::Err{limited.error()};
    const auto digest = sha256(trim_unicode(*body.bot_token));
    const auto token = data.bot_tokens.find(digest);
    // A token whose bot record no longer exists falls through to the same unknown-token refusal as
    // a token that was never issued.
    const auto bot = token == data.bot_tokens.end() ? data.bots.end() : data.bots.find(token->second);
    if (bot == data.bots.end()) {
        data.join_failures.record(addr, now);
        return core::Err{bot_token_unknown_error()};
    }
    // A known token sent with a different name also counts as a failed attempt; the message names
    // both the reserved name and the requested one.
    if (bot->second.username != body.username) {
        data.join_failures.record(addr, now);
        return core::Err{ApiError::of(ErrorCode::bot_token_invalid,
                                      fmt::format("Dieser Bot-Token gilt für den Benutzernamen „{}“, nicht „{}“",
                                                  bot->second.username, body.username))};
    }
    return Admission{BotRoad{bot->first}};
}

// The server-password road: one verification whether or not a password is set, and every
// mismatch counts against the client.
boost::asio::awaitable<core::Result<Admission, ApiError>> admit_by_server_password(std::shared_ptr<AppState> state,
                                                                                  ClientAddr addr, std::string given) {
    // The limit check, the provisional failure record and the copy of the stored hash happen under
    // one data lock, and the lock is released before the verification waits.
    const auto now = JoinFailures::Clock::now();
    std::optional<std::string> stored;
    {
        std::scoped_lock lock{state->data_mutex};
        state->data_dirty = true;
        if (auto limited = check_join_failures(state->data.join_failures, addr, now); !limited) {
            co_return core::Err{limited.error()};
        }
        // Counted now, in the same step as the check, and taken back on a match: counting only
        // after the verification would let every guess sent at once through.
        state->data.join_failures.record(addr, now);
        stored = state->data.server_password;
    }
    auto verify = [stored = std::move(stored), given = std::move(given)] {
        // With no server password set, the dummy hash is verified and the result thrown away, so
        // the reply takes about as long as a real check; the answer is then always a mismatch.
        if (!stored) {
            (void)password_matches(dummy_password_hash(), given);
            return false;
        }
        return password_matches(*stored, given);
    };
    auto matched = co_await run_blocking(net::Lane::password, std::move(verify));
    // The provisional failure is taken back on a match and also when run_blocking itself failed;
    // only a real mismatch keeps it counted.
    if (!matched || matched.value()) {
        std::scoped_lock lock{state->data_mutex};
        state->data.join_failures.forget(addr, now);
    }
    if (!matched) co_return core::Err{matched.error()};
    if (!matched.value()) co_return core::Err{ApiError::of(ErrorCode::server_password_wrong, "Server-Passwort ist falsch")};
    co_return Admission{PlainRoad{}};
}

// First pass: which road admits the newcomer. No lock is held across a wait.
boost::asio::awaitable<core::Result<Admission, ApiError>> admit(std::shared_ptr<AppState> state, ClientAddr addr,
                                                               const Registration& body) {
    // The setup token is checked before any other road. While setup is pending, every request
    // without the matching token is refused here, whatever else it carries.
    SetupTokenCheck setup;
    {
        std::scoped_lock lock{state->data_mutex};
        setup = check_setup_token(state->data.setup_token, as_view(body.setup_token));
    }
    if (setup == SetupTokenCheck::matches) co_return Admission{FirstAccount{}};
    // Any result other than matches or not_pending, such as missing or wrong, ends the request
    // with the matching setup error.
    if (setup != SetupTokenCheck::not_pending) co_return core::Err{setup_token_error(setup)};

    // The bot road skips the ban check and the join policy here; store_member_account checks the
    // ban later under the community lock.
    if (body.bot_token) co_return admit_bot(*state, addr, body);

    bool banned = false;
    core::JoinPolicy policy = core::JoinPolicy::invite;
    {
        std::scoped_lock lock{state->community_mutex};
        // The ban status and the policy are read together under the community lock and used after
        // it is released; the second pass repeats the ban check.
        banned = core::is_username_banned(state->community, body.username);
        policy = state->community.settings.join_policy;
    }
    if (banned) co_return core::Err{banned_name_error()};
    // An invitation that trims to empty counts as absent, so the request falls through to the join
    // policy.
    if (body.invite && !trim_unicode(*body.invite).empty()) {
        auto invite = check_invite(*state, addr, *body.invite);
        if (!invite) co_return core::Err{invite.error()};
        co_return Admission{InviteRoad{invite.value()}};
    }
    switch (policy) {
        case core::JoinPolicy::open: co_return Admission{PlainRoad{}};
        case core::JoinPolicy::password:
            // Under the password policy a request without server_password breaks out and gets the
            // same registration-closed refusal as the invite policy.
            if (body.server_password) co_return co_await admit_by_server_password(state, addr, *body.server_password);
            break;
        case core::JoinPolicy::invite: break;
    }
    co_return core::Err{registration_closed_error()};
}

// Second pass of the first account: only the data lock, since the owner is set afterwards by
// set_owner, which takes the community lock itself. The token is checked again so that of two
// racing first registrations exactly one becomes owner.
core::Result<void, ApiError> store_first_account(AppState& state, const Registration& body, core::UserId user,
                                                 std::string hash) {
    // Only the data lock is taken here. The name check and the setup-token recheck run under it,
    // so of two racing first registrations only one passes.
    std::scoped_lock lock{state.data_mutex};
    auto& data = state.data;
    if (data.accounts.contains(body.username)) return core::Err{username_taken_error()};
    const auto setup = check_setup_token(data.setup_token, as_view(body.setup_token));
    // not_pending at this point means another registration finished setup after this one's first
    // pass, so this one is refused as a wrong token.
    if (setup == SetupTokenCheck::not_pending) return core::Err{setup_token_wrong_error()};
    if (setup != SetupTokenCheck::matches) return core::Err{setup_token_error(setup)};
    state.data_dirty = true;
    finish_setup(data.setup_token, state.config);
    data.accounts.emplace(body.username, Account{user, std::move(hash)});
    return {};
}

// Second pass of every other road, under community then data, so that the name check, the ban
// check, the token or invitation use, the account insert and the commit are one step against
// concurrent registrations, bans and revocations.
core::Result<void, ApiError> store_member_account(AppState& state, const Registration& body, const Admission& road,
                                                  core::UserId user, std::string hash) {
    // The lock order is community first and then data, the same order delete_account uses. The
    // events are committed only after the data lock is released, while the community lock is still
    // held.
    std::scoped_lock community_lock{state.community_mutex};
    std::vector<core::Event> events;
    {
        std::scoped_lock data_lock{state.data_mutex};
        auto& data = state.data;
        if (data.accounts.contains(body.username)) return core::Err{username_taken_error()};
        if (core::is_username_banned(state.community, body.username)) return core::Err{banned_name_error()};
        core::Profile profile;
        profile.username = body.username;
        if (const auto* bot = std::get_if<BotRoad>(&road)) {
            // The first pass only saw a token; a concurrent redemption or revocation may have
            // removed every token for this bot in the meantime.
            const bool token_left = std::any_of(data.bot_tokens.begin(), data.bot_tokens.end(),
                                                [&](const auto& entry) { return entry.second == bot->bot; });
            if (!token_left || !data.bots.contains(bot->bot)) return core::Err{bot_token_unknown_error()};
            state.data_dirty = true;
            redeem_bot_token(data, bot->bot, user);
            profile.bot = true;
            events = core::actions::join_events(state.community, user, profile);
        } else {
            // A human registration may not take a name that a bot record has reserved, even if no
            // account holds that name yet.
            if (data.bot_holds_username(body.username)) return core::Err{username_taken_error()};
            if (const auto* invite = std::get_if<InviteRoad>(&road)) {
                auto used = core::actions::use_invite(state.community, user, profile, invite->invite, now_ms());
                // use_invite reports why it refused; only an expiry gets its own code, and every
                // other refusal reads as an invalid invitation.
                if (!used) return core::Err{invite_error(used.error() == core::InviteRefusal::expired)};
                events = std::move(used.value());
            } else {
                events = core::actions::join_events(state.community, user, profile);
            }
        }
        state.data_dirty = true;
        data.accounts.emplace(body.username, Account{user, std::move(hash)});
    }
    state.community_dirty = true;
    // The commit runs while the community lock is still held, so no other community change can
    // come between the account insert and its join events.
    state.commit(std::move(events));
    return {};
}

}  // namespace

// Accepts only lowercase ASCII letters, digits, '.', '_' and '-' within the length bounds. For
// example "al.ice_9" passes, while "Alice" and "élise" are refused byte by byte.
bool is_valid_username(std::string_view name) {
    if (name.size() < kUsernameMinLen || name.size() > kUsernameMaxLen) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The byte length is capped first. Code points are then counted by skipping UTF-8 continuation
// bytes: "äöü" is 6 bytes but 3 characters, and the minimum applies to that count of 3.
bool is_valid_password(std::string_view password) {
    if (password.size() > kPasswordMaxLen) return false;
    std::size_t chars = 0;
    for (char c : password) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;  // continuation bytes add none
    }
    return chars >= kPasswordMinChars && chars <= kPasswordMaxLen;
}

ApiError username_rule_error() {
    return ApiError::invalid_input(
        fmt::format("Benutzername muss 2 bis {} Zeichen aus a-z, 0-9, _ . - haben", kUsernameMaxLen));
}
ApiError password_rule_error() {
    return ApiError::invalid_input(fmt::format("Passwort muss {} bis {} Zeichen haben", kPasswordMinChars, kPasswordMaxLen));
}
ApiError username_taken_error() { return ApiError::of(ErrorCode::conflict, "Benutzername ist vergeben"); }
ApiError setup_token_wrong_error() { return ApiError::of(ErrorCode::setup_token_invalid, "Setup-Token ist falsch"); }
ApiError setup_token_error(SetupTokenCheck refusal) {
    if (refusal == SetupTokenCheck::missing) {
        return ApiError::of(ErrorCode::setup_token_required,
                            "Instanz ist noch nicht eingerichtet; das erste Konto braucht den Setup-Token");
    }
    return setup_token_wrong_error();
}
ApiError invite_error(bool expired) {
    if (expired) return ApiError::of(ErrorCode::invite_expired, "Einladung ist abgelaufen");
    return ApiError::of(ErrorCode::invite_invalid, "Einladung ist unbekannt, widerrufen oder aufgebraucht");
}
ApiError rate_limited_error() {
    return ApiError::of(ErrorCode::rate_limited, "zu viele Fehlversuche, bitte später erneut versuchen");
}

// Refuses once the recent count for the address reaches kLimit. It records nothing itself; each
// caller records its own failures.
core::Result<void, ApiError> check_join_failures(JoinFailures& failures, const ClientAddr& addr,
                                                 JoinFailures::Clock::time_point now) {
    if (failures.count_recent(addr, now) >= JoinFailures::kLimit) return core::Err{rate_limited_error()};
    return {};
}

// Erases every token that points at the bot, so the bot cannot be registered a second time. It
// then binds the record to the new user and stamps the registration time.
void redeem_bot_token(ServerData& data, std::uint64_t bot, core::UserId user) {
    data.bot_tokens.erase_if([&](const auto&, std::uint64_t id) { return id == bot; });
    if (auto record = data.bots.find(bot); record != data.bots.end()) {
        data.bots.update(record, [&](Bot& b) {
            b.user = user;
            b.registered_ms = now_ms();
        });
    }
}

// Hashed once on first use and kept for the life of the process. Initialising a function-local
// static is thread-safe, so concurrent first callers share a single hash.
const std::string& dummy_password_hash() {
    static const std::string hash = hash_password(kDummyPassword);
    return hash;
}

// The variant is chosen from the PHC prefix, so "$argon2id$…" is verified as Argon2_id. Text with
// any other prefix is refused without running the verifier.
bool password_matches(std::string_view phc, std::string_view password) {
    // The verifier needs a terminated string; the PHC text names its own variant.
    const std::string encoded{phc};
    argon2_type type;
    if (encoded.starts_with("$argon2id$")) {
        type = Argon2_id;
    } else if (encoded.starts_with("$argon2i$")) {
        type = Argon2_i;
    } else if (encoded.starts_with("$argon2d$")) {
        type = Argon2_d;
    } else {
        return false;
    }
    // Any result other than ARGON2_OK counts as a mismatch, and that includes a malformed stored
    // hash.
    return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

// Only the token's digest is stored as the session key; the plain token is returned once to the
// caller. The session id and creation time are taken before the lock.
std::string create_session(AppState& state, core::UserId user) {
    auto token = new_token();
    Session session{state.draw_id(), user, now_ms()};
    std::scoped_lock lock{state.data_mutex};
    state.data_dirty = true;
    state.data.sessions.insert_or_assign(token.digest, session);
    return std::move(token.token);
}

// The reserve covers the token plus a rough allowance for keys and the user number; it is only a
// capacity hint.
Answer session_response(std::string_view token, core::UserId user) {
    std::string body;
    body.reserve(token.size() + 40);
    json::Writer w{body};
    w.begin_object();
    w.key("token");
    w.string(token);
    w.key("user");
    w.number(user);
    w.end_object();
    return Answer::json(std::move(body));
}

// The admission road is settled before the username and password rules are checked. A closed
// registration therefore reports its refusal before any rule error.
boost::asio::awaitable<Reply> register_account(std::shared_ptr<AppState> state, Frame frame) {
    const ClientAddr addr = client_addr(*state, frame);
    auto read = read_json<Registration>(frame.body);
    if (!read) co_return core::Err{read.error()};
    Registration body = std::move(read.value());

    auto road = co_await admit(state, addr, body);
    if (!road) co_return core::Err{road.error()};

    if (!is_valid_username(body.username)) co_return core::Err{username_rule_error()};
    if (!is_valid_password(body.password)) co_return core::Err{password_rule_error()};
    // The password is copied into the closure rather than moved, because body is still needed for
    // both store functions.
    auto hash = [password = body.password] { return hash_password(password); };
    auto hashed = co_await run_blocking(net::Lane::password, std::move(hash));
    if (!hashed) co_return core::Err{hashed.error()};
    // Drawn before the second pass: a registration refused there leaves a gap in the ids.
    const core::UserId user = state->draw_id();

    // The first account's owner is set only after the data lock is released, because set_owner
    // takes the community lock itself.
    if (std::holds_alternative<FirstAccount>(road.value())) {
        auto stored = store_first_account(*state, body, user, std::move(hashed.value()));
        if (!stored) co_return core::Err{stored.error()};
        core::Profile profile;
        profile.username = body.username;
        state->set_owner(user, std::move(profile));
    } else {
        auto stored = store_member_account(*state, body, road.value(), user, std::move(hashed.value()));
        if (!stored) co_return core::Err{stored.error()};
    }

    auto answer = session_response(create_session(*state, user), user);
    // A new account answers with 201 and the same token body that login returns.
    answer.status = 201;
    co_return answer;
}

boost::asio::awaitable<Reply> login(std::shared_ptr<AppState> state, Frame frame) {
    auto read = read_json<Credentials>(frame.body);
    if (!read) co_return core::Err{read.error()};
    Credentials body = std::move(read.value());

    // The account is copied so that no lock is held while verifying.
    std::optional<Account> account;
    {
        std::scoped_lock lock{state->data_mutex};
        if (auto found = state->data.accounts.find(body.username); found != state->data.accounts.end()) {
            account = found->second;
        }
    }
    std::optional<std::string> hash;
    if (account) hash = account->password_hash;
    // An unknown name is verified against the dummy hash, so it costs the same work as a wrong
    // password and gets the same reply.
    auto verify = [hash = std::move(hash), password = std::move(body.password)] {
        if (!hash) {
            (void)password_matches(dummy_password_hash(), password);
            return false;
        }
        return password_matches(*hash, password);
    };
    auto matched = co_await run_blocking(net::Lane::password, std::move(verify));
    if (!matched) co_return core::Err{matched.error()};
    if (!matched.value()) {
        co_return core::Err{ApiError::of(ErrorCode::unauthorized, "Benutzername oder Passwort falsch")};
    }

    // Under the community lock a ban committed meanwhile either comes first (refused here) or
    // after (its commit removes the new session with the others).
    std::string token;
    {
        std::scoped_lock lock{state->community_mutex};
        // account is always set here, since a match is only possible when a stored hash existed.
        if (state->community.bans.contains(account->user)) {
            co_return core::Err{ApiError::of(ErrorCode::banned, "dieses Konto ist gesperrt")};
        }
        token = create_session(*state, account->user);
    }
    co_return session_response(token, account->user);
}

// Answers 204 even without a token or for an unknown one; erasing a missing digest changes
// nothing.
Reply logout(AppState& state, Frame& frame) {
    if (auto token = bearer_token(frame.headers)) {
        const auto digest = sha256(*token);
        std::scoped_lock lock{state.data_mutex};
        state.data_dirty = true;
        state.data.sessions.erase(digest);
    }
    return Answer::no_content();
}

// Every answer other than a match counts as a failed attempt, including a request made once setup
// is no longer pending.
Reply setup_check(AppState& state, Frame& frame) {
    const ClientAddr addr = client_addr(state, frame);
    auto read = read_json<SetupCheck>(frame.body);
    if (!read) return core::Err{read.error()};
    const auto now = JoinFailures::Clock::now();
    std::scoped_lock lock{state.data_mutex};
    state.data_dirty = true;
    auto& data = state.data;
    if (auto limited = check_join_failures(data.join_failures, addr, now); !limited) return core::Err{limited.error()};
    if (check_setup_token(data.setup_token, std::string_view{read->setup_token}) == SetupTokenCheck::matches) {
        return Answer::no_content();
    }
    data.join_failures.record(addr, now);
    return core::Err{setup_token_wrong_error()};
}

}  // namespace corvane::server::api::auth
