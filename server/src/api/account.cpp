/*
 * Serves the caller's own account: changing the password, deleting the account, and listing and
 * ending sessions. Every password check goes through verify_password, which copies the stored hash
 * under the data lock and verifies it on the password lane of run_blocking, so no lock is held
 * across a wait. delete_account takes the community lock before the data lock. Each mutating route
 * marks data_dirty under the data lock.
 */
#include "server/src/api/account.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/src/events.hpp"
#include "core/src/json/json.hpp"
#include "server/src/api/auth.hpp"
#include "server/src/api/blocking.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/base/log.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api::account {
namespace {

// The body member "new" maps to new_password through the form below.
struct ChangePassword {
    std::string current;
    std::string new_password;  // "new" in the body
};

struct DeleteAccount {
    std::string password;
};

}  // namespace
}  // namespace corvane::server::api::account

namespace corvane::json {
using corvane::server::api::account::ChangePassword;
using corvane::server::api::account::DeleteAccount;

template <>
inline constexpr auto form<ChangePassword> = record<ChangePassword>(
    "ChangePassword", field("current", &ChangePassword::current), field("new", &ChangePassword::new_password));

template <>
inline constexpr auto form<DeleteAccount> = record<DeleteAccount>("DeleteAccount",
                                                                  field("password", &DeleteAccount::password));
}  // namespace corvane::json

namespace corvane::server::api::account {
namespace {

// The log target of the deletion message.
constexpr std::string_view kTarget = "corvane_server::api::account";

// Accounts are keyed by name; these routes know only the user id.
std::optional<std::string> stored_hash(const ServerData& data, core::UserId user) {
    auto account = data.accounts.first_of(user);
    // A missing account yields no hash, which verify_password turns into 401.
    if (account == data.accounts.end()) return std::nullopt;
    return account->second.password_hash;
}

struct SessionEntry {
    std::uint64_t id = 0;
    core::TimeMs created_ms = 0;
    bool current = false;
};

}  // namespace

// There are three outcomes: 401 when no account is found, the run_blocking error if the
// verification could not run, and password_wrong on a mismatch.
boost::asio::awaitable<core::Result<void, ApiError>> verify_password(std::shared_ptr<AppState> state,
                                                                     core::UserId user, std::string password) {
    std::optional<std::string> hash;
    {
        std::scoped_lock lock{state->data_mutex};
        hash = stored_hash(state->data, user);
    }
    if (!hash) co_return core::Err{ApiError::unauthorized()};
    // A named closure: see the note on run_blocking closures in auth.cpp.
    auto verify = [hash = std::move(*hash), password = std::move(password)] {
        return auth::password_matches(hash, password);
    };
    // A failure of run_blocking itself is passed on as is and is not treated as a wrong password.
    auto matched = co_await run_blocking(net::Lane::password, std::move(verify));
    if (!matched) co_return core::Err{matched.error()};
    if (!matched.value()) co_return core::Err{ApiError::of(ErrorCode::password_wrong, "Passwort ist falsch")};
    co_return core::Result<void, ApiError>{};
}

// The order is rule check, then verification of the current password, then hashing of the new one,
// and only then the data lock for the update.
boost::asio::awaitable<Reply> change_password(std::shared_ptr<AppState> state, Frame frame) {
    auto read = read_json<ChangePassword>(frame.body);
    if (!read) co_return core::Err{read.error()};
    ChangePassword body = std::move(read.value());
    // The rule first: a client learns that the new password is unusable without a verification.
    if (!auth::is_valid_password(body.new_password)) co_return core::Err{auth::password_rule_error()};

    auto verified = co_await verify_password(state, frame.user, std::move(body.current));
    if (!verified) co_return core::Err{verified.error()};
    // The new password is hashed off the lock before the data lock is taken again.
    auto hash = [password = std::move(body.new_password)] { return hash_password(password); };
    auto hashed = co_await run_blocking(net::Lane::password, std::move(hash));
    if (!hashed) co_return core::Err{hashed.error()};

    std::scoped_lock lock{state->data_mutex};
    state->data_dirty = true;
    auto& data = state->data;
    auto account = data.accounts.first_of(frame.user);
    // The account is looked up again because the lock was released during both waits.
    if (account == data.accounts.end()) co_return core::Err{ApiError::unauthorized()};  // deleted meanwhile
    data.accounts.update(account, [&](Account& a) { a.password_hash = std::move(hashed.value()); });
    // Whoever else knew the old password is signed out; the device making the change stays in.
    data.sessions.erase_of_user_if(frame.user,
                                   [&](const Digest& digest, const Session&) { return digest != frame.session_digest; });
    co_return Answer::no_content();
}

boost::asio::awaitable<Reply> delete_account(std::shared_ptr<AppState> state, Frame frame) {
    auto read = read_json<DeleteAccount>(frame.body);
    if (!read) co_return core::Err{read.error()};
    auto verified = co_await verify_password(state, frame.user, std::move(read->password));
    if (!verified) co_return core::Err{verified.error()};

    {
        // The owner check and the removal under one community lock: ownership cannot change between.
        std::scoped_lock community_lock{state->community_mutex};
        // The owner is refused before anything is removed, so the owner's account stays intact.
        if (state->community.server.owner == frame.user) {
            co_return core::Err{ApiError::of(ErrorCode::owner_cannot_delete, "der Owner kann sein Konto nicht löschen")};
        }
        std::optional<core::Event> left;
        {
            std::scoped_lock data_lock{state->data_mutex};
            state->data_dirty = true;
            state->data.accounts.erase_of_user(frame.user);
            state->data.sessions.erase_of_user(frame.user);
            // A MemberLeft event is produced only for a current member, so an account whose member
            // has already left is removed without any community event.
            if (state->community.members.contains(frame.user)) left = core::MemberLeft{frame.user};
        }
        if (left) {
            state->community_dirty = true;
            state->commit({std::move(*left)});
        }
    }
    log::info(kTarget, "Konto {} gelöscht", frame.user);
    co_return Answer::no_content();
}

// Sessions are sorted by creation time and then by id, so sessions created in the same millisecond
// still come out in a fixed order.
Reply list_sessions(AppState& state, Frame& frame) {
    std::vector<SessionEntry> entries;
    {
        std::scoped_lock lock{state.data_mutex};
        const auto& sessions = state.data.sessions;
        const auto& own = sessions.keys_of(frame.user);
        entries.reserve(own.size());
        for (const auto& digest : own) {
            const auto& session = sessions.at(digest);
            entries.push_back(SessionEntry{session.id, session.created_ms, digest == frame.session_digest});
        }
        std::sort(entries.begin(), entries.end(), [](const SessionEntry& a, const SessionEntry& b) {
            return std::tie(a.created_ms, a.id) < std::tie(b.created_ms, b.id);
        });
    }
    std::string body;
    // The reserve allows 2 bytes for the brackets plus a guess of 64 per entry; it is only a
    // capacity hint.
    body.reserve(2 + entries.size() * 64);
    json::Writer w{body};
    w.begin_array();
    for (const auto& entry : entries) {
        w.begin_object();
        w.key("id");
        w.number(entry.id);
        w.key("created_ms");
        w.number(entry.created_ms);
        w.key("current");
        w.boolean(entry.current);
        w.end_object();
    }
    w.end_array();
    return Answer::json(std::move(body));
}

Reply delete_session(AppState& state, Frame& frame) {
    std::size_t removed = 0;
    {
        std::scoped_lock lock{state.data_mutex};
        // The data is marked dirty even when nothing matches.
        state.data_dirty = true;
        // Another user's session id answers like an unknown one: ids must not reveal sign-ins.
        removed = state.data.sessions.erase_of_user_if(
            frame.user, [&](const Digest&, const Session& session) { return session.id == frame.id; });
    }
    // The count covers only the caller's own sessions, so zero removed becomes not_found.
    if (removed == 0) return core::Err{ApiError::of(ErrorCode::not_found, "Sitzung nicht gefunden")};
    return Answer::no_content();
}

}  // namespace corvane::server::api::account
