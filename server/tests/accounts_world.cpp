/*
 * Test worlds that run the HTTP API in process. AccountsWorld drives accounts and joining through
 * the /api/v1 routes, and arranges cases by editing the shared state directly under the same locks
 * the server takes. DirectWorld seeds members, sessions, roles and files straight into a state
 * backed by its own data directory. It then sends requests as those members and drains the event
 * stream, so each test can see what a request committed.
 */
#include "server/tests/accounts_world.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <variant>

#include <gtest/gtest.h>

#include "core/src/invite_code.hpp"
#include "core/src/join.hpp"
#include "core/src/json/json.hpp"
#include "server/src/api/blocking.hpp"
#include "server/src/api/mod.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/files/blob_store.hpp"

namespace corvane::server::testing {
namespace {

// The fields read from a successful register or login reply.
struct SessionBody {
    std::string token;
    std::uint64_t user = 0;
};
struct ErrorBody {
    std::string code;
    std::string message;
};

}  // namespace
}  // namespace corvane::server::testing

namespace corvane::json {
using corvane::server::testing::ErrorBody;
using corvane::server::testing::SessionBody;
template <>
inline constexpr auto form<SessionBody> = record<SessionBody>("SessionBody", field("token", &SessionBody::token),
                                                              field("user", &SessionBody::user));
template <>
inline constexpr auto form<ErrorBody> = record<ErrorBody>("ErrorBody", field("code", &ErrorBody::code),
                                                          field("message", &ErrorBody::message));
}  // namespace corvane::json

namespace corvane::server::testing {

api::Router full_router() {
    api::Router top;
    top.nest("/api/v1", api::router());
    return top;
}

// Builds a fresh state whose community is named Test and uses the given join policy; ids drawn
// later start at kFirstFreeId.
std::shared_ptr<AppState> seeded_state(core::JoinPolicy policy, std::optional<std::filesystem::path> setup_token_file,
                                       std::optional<std::filesystem::path> data_dir) {
    AppState::Init init;
    if (data_dir) init.config.data_dir = std::move(*data_dir);
    init.next_id = kFirstFreeId;
    init.community = core::Community::seeded("Test", policy, {kDefaultRole, 2, 3, 4, 5});
    init.config.setup_token_file = std::move(setup_token_file);
    return AppState::create(std::move(init));
}

std::string error_json(std::string_view code, std::string_view message) {
    std::string out;
    json::Writer w{out};
    w.begin_object();
    w.key("code");
    w.string(code);
    w.key("message");
    w.string(message);
    w.end_object();
    return out;
}

std::string message_of(const HttpReply& reply) {
    auto read = json::read_json<ErrorBody>(reply.body);
    return read ? read->message : std::string{};
}

// Writes a complete object, then drops its closing brace so extra can add more members before the
// brace is put back. Example: name a, password p and extra ,"x":1 give
// {"username":"a","password":"p","x":1}, so extra must start with a comma or be empty.
std::string registration(std::string_view username, std::string_view extra, std::string_view password) {
    std::string out;
    json::Writer w{out};
    w.begin_object();
    w.key("username");
    w.string(username);
    w.key("password");
    w.string(password);
    w.end_object();
    out.pop_back();
    out += extra;
    out += '}';
    return out;
}

AccountsWorld::AccountsWorld(core::JoinPolicy policy, std::optional<std::filesystem::path> setup_token_file,
                             std::optional<std::filesystem::path> data_dir)
    : server_(full_router(), seeded_state(policy, std::move(setup_token_file), std::move(data_dir))) {}

AccountsWorld::AccountsWorld(std::shared_ptr<AppState> state) : server_(full_router(), std::move(state)) {}

AccountsWorld::~AccountsWorld() = default;

// Content-Type is set only when there is a body, and Authorization only when there is a token, so
// a request can go out without either.
HttpReply AccountsWorld::call(std::string_view method, std::string_view path, const std::string& body,
                              std::string_view token) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string{token});
    auto reply = server_.send(method, "/api/v1" + std::string{path}, std::move(headers), body);
    // A transport failure fails the test but still returns an empty reply, so the caller's own
    // checks report as well.
    EXPECT_TRUE(reply.has_value()) << method << ' ' << path;
    return reply.value_or(HttpReply{});
}

// Read under the data lock because the server changes it; an absent token reads as an empty
// string.
std::string AccountsWorld::setup_token() {
    std::scoped_lock lock{state().data_mutex};
    return state().data.setup_token.value_or("");
}

SignedIn AccountsWorld::register_ok(const std::string& body) {
    auto reply = post("/auth/register", body);
    EXPECT_EQ(reply.status, 201u) << body << " -> " << reply.body;
    auto read = json::read_json<SessionBody>(reply.body);
    if (!read) return {};
    return SignedIn{read->token, read->user};
}

SignedIn AccountsWorld::register_owner(std::string_view name) {
    // extra becomes ,"setup_token": followed by the token written as a JSON string, which
    // registration splices in before the closing brace.
    std::string extra = ",\"setup_token\":";
    json::Writer w{extra};
    w.string(setup_token());
    return register_ok(registration(name, extra));
}

SignedIn AccountsWorld::register_member(std::string_view name) { return register_ok(registration(name)); }

SignedIn AccountsWorld::login(std::string_view name, std::string_view password) {
    auto reply = post("/auth/login", registration(name, {}, password));
    EXPECT_EQ(reply.status, 200u) << name << " -> " << reply.body;
    auto read = json::read_json<SessionBody>(reply.body);
    if (!read) return {};
    return SignedIn{read->token, read->user};
}

// Changed in place under the community lock, without a commit, so no event is published and
// nothing marks the community dirty.
void AccountsWorld::set_policy(core::JoinPolicy policy) {
    std::scoped_lock lock{state().community_mutex};
    state().community.settings.join_policy = policy;
}

void AccountsWorld::set_server_password(std::string_view password) {
    auto hash = hash_password(password);
    std::scoped_lock lock{state().data_mutex};
    state().data.server_password = std::move(hash);
}

void AccountsWorld::ban(core::UserId user, std::string_view username) {
    std::scoped_lock lock{state().community_mutex};
    state().community.bans[user] = core::Ban{user, std::string{username}, 1, std::nullopt, 0};
}

core::InviteId AccountsWorld::add_invite(std::string_view code, std::optional<core::TimeMs> expires_ms,
                                         std::optional<std::uint32_t> max_uses) {
    // The id is drawn before any lock. The data lock is then taken inside the community lock, the
    // same order AppState::save uses.
    const core::InviteId id = state().draw_id();
    std::scoped_lock community_lock{state().community_mutex};
    core::Invite invite;
    invite.id = id;
    // Only the first four characters are kept on the invite; the full code can be found only
    // through its digest in invite_codes.
    invite.prefix = std::string{code.substr(0, 4)};
    invite.creator = 1;
    invite.expires_ms = expires_ms;
    invite.max_uses = max_uses;
    state().community.invites[id] = invite;
    std::scoped_lock data_lock{state().data_mutex};
    state().data.invite_codes[core::invite_code_digest(code)] = id;
    return id;
}

void AccountsWorld::grant(core::UserId user, core::Permissions permissions, core::Position position) {
    // Drawn before the community lock is taken; the role and its server-wide assignment are then
    // committed as one batch.
    const core::RoleId role = state().draw_id();
    core::Role record;
    record.id = role;
    record.name = "rolle" + std::to_string(role);
    record.position = position;
    record.permissions = permissions;
    std::scoped_lock lock{state().community_mutex};
    state().commit({core::RoleCreated{record}, core::RoleAssigned{user, core::RoleAssignment{role, core::Scope::server()}}});
}

std::size_t AccountsWorld::recent_failures() {
    std::scoped_lock lock{state().data_mutex};
    return state().data.join_failures.count_recent(ClientAddr::v4({127, 0, 0, 1}), JoinFailures::Clock::now());
}

// The state is built on dir_'s path, so dir_ must be initialised before state_. The receiver
// subscribes only once the state exists.
DirectWorld::DirectWorld()
    : state_(seeded_state(core::JoinPolicy::open, std::nullopt, dir_.path())),
      server_(full_router(), state_),
      receiver_(state_->events.subscribe()) {}

std::filesystem::path DirectWorld::blob_dir() const { return blobs::blob_dir(dir_.path()); }

SignedIn DirectWorld::join(std::string_view name) {
    // Skips the API: the token is made from the name, and the session is stored under the token's
    // sha256, the key the sessions map uses here.
    SignedIn m{"token-" + std::string{name}, state_->draw_id()};
    {
        std::scoped_lock lock{state_->community_mutex};
        core::Profile profile;
        profile.username = std::string{name};
        state_->commit(core::actions::join_events(state_->community, m.user, profile));
    }
    std::scoped_lock lock{state_->data_mutex};
    state_->data.sessions[sha256(m.token)] = core::Session{state_->draw_id(), m.user, 0};
    return m;
}

core::FileId DirectWorld::upload(core::UserId user, std::string_view bytes, std::string content_type,
                                 std::uint64_t size) {
    auto digest = blobs::store(blob_dir(), bytes);
    EXPECT_TRUE(digest.has_value());
    // A size of zero means the real byte count; a nonzero size records a size that differs from
    // the stored bytes.
    core::FileMeta meta{state_->draw_id(), user, "bild.png", std::move(content_type), size ? size : bytes.size(),
                        digest.value(), 1};
    commit({core::FileUploaded{user, meta}});
    return meta.id;
}

void DirectWorld::grant(core::UserId user, core::Permissions permissions) {
    core::Role role;
    role.id = state_->draw_id();
    role.name = "verwalter";
    role.position = 1;
    role.permissions = permissions;
    commit({core::RoleCreated{role}, core::RoleAssigned{user, core::RoleAssignment{role.id, core::Scope::server()}}});
}

void DirectWorld::commit(std::vector<core::Event> events) {
    {
        std::scoped_lock lock{state_->community_mutex};
        state_->commit(std::move(events));
    }
    // Drains the events this commit published, so a later events() call returns only what happened
    // after it.
    this->events();
}

HttpReply DirectWorld::send(const SignedIn& member, std::string_view method, std::string_view path,
                            const std::string& body) {
    auto reply = server_.send(method, "/api/v1" + std::string{path},
                              {{"Authorization", "Bearer " + member.token}, {"Content-Type", "application/json"}}, body);
    return reply.value_or(HttpReply{});
}

std::vector<core::Event> DirectWorld::events() {
    std::vector<core::Event> out;
    for (;;) {
        auto received = receiver_.try_recv();
        auto* value = std::get_if<EventChannel::Value>(&received);
        if (!value) break;
        out.push_back((*value)->event);
    }
    return out;
}

core::Community DirectWorld::community() {
    std::scoped_lock lock{state_->community_mutex};
    // Returns a copy taken under the lock, so the caller can inspect it while the server goes on
    // changing the original.
    return state_->community;
}

std::vector<std::string> DirectWorld::blobs() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing blob directory give an empty list instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(blob_dir(), ec))
        names.push_back(entry.path().filename().string());
    // Sorted because directory order is unspecified, so lists can be compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace corvane::server::testing
