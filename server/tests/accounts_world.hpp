#pragma once

// A seeded instance behind the real API router, with helpers that sign people in the way clients
// do. State that no route of these tests makes (bans, invitations, roles, the server password) is
// put in place directly under the locks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/events.hpp"
#include "core/src/permissions.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/http_fixture.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server::testing {

// The first ids the seed takes; ids drawn by requests start well above them.
inline constexpr std::uint64_t kFirstFreeId = 1000;
inline constexpr core::RoleId kDefaultRole = 1;
inline constexpr std::string_view kPassword = "passwort123";

struct SignedIn {
    std::string token;
    core::UserId user = 0;
};

std::string error_json(std::string_view code, std::string_view message);

// The API under /api/v1, as the server mounts it.
api::Router full_router();
// The instance every world here starts from: seeded with the ids from kDefaultRole up, new ids
// drawn from kFirstFreeId.
std::shared_ptr<AppState> seeded_state(core::JoinPolicy policy,
                                       std::optional<std::filesystem::path> setup_token_file = std::nullopt,
                                       std::optional<std::filesystem::path> data_dir = std::nullopt);
// The "message" member of an error answer (empty when there is none).
std::string message_of(const HttpReply& reply);

class AccountsWorld {
public:
    explicit AccountsWorld(core::JoinPolicy policy = core::JoinPolicy::open,
                           std::optional<std::filesystem::path> setup_token_file = std::nullopt,
                           std::optional<std::filesystem::path> data_dir = std::nullopt);
    // Serves the given state instead of a new one.
    explicit AccountsWorld(std::shared_ptr<AppState> state);
    ~AccountsWorld();
    AccountsWorld(const AccountsWorld&) = delete;
    AccountsWorld& operator=(const AccountsWorld&) = delete;

    AppState& state() { return server_.state(); }
    TestServer& server() { return server_; }

    // A JSON request, signed in when a token is given.
    HttpReply call(std::string_view method, std::string_view path, const std::string& body = {},
                   std::string_view token = {});
    HttpReply post(std::string_view path, const std::string& body, std::string_view token = {}) {
        return call("POST", path, body, token);
    }

    std::string setup_token();
    // Registers with the given body and expects 201.
    SignedIn register_ok(const std::string& body);
    SignedIn register_owner(std::string_view name = "owner");
    // On the open road (the policy must still be "open").
    SignedIn register_member(std::string_view name);
    SignedIn login(std::string_view name, std::string_view password = kPassword);

    void set_policy(core::JoinPolicy policy);
    void set_server_password(std::string_view password);  // hashes it
    void ban(core::UserId user, std::string_view username);
    // An invitation with that code; returns its id.
    core::InviteId add_invite(std::string_view code, std::optional<core::TimeMs> expires_ms = std::nullopt,
                              std::optional<std::uint32_t> max_uses = std::nullopt);
    // A role with these rights at this position, assigned server-wide to the user.
    void grant(core::UserId user, core::Permissions permissions, core::Position position);
    std::size_t recent_failures();

private:
    TestServer server_;
};

// An open seeded instance with its own data directory behind the real router. Members, uploads
// and roles are put in place directly under the locks, so only the route under test runs as a
// request and no password is hashed.
class DirectWorld {
public:
    DirectWorld();
    DirectWorld(const DirectWorld&) = delete;
    DirectWorld& operator=(const DirectWorld&) = delete;

    AppState& state() { return *state_; }
    std::shared_ptr<AppState> shared() { return state_; }
    std::filesystem::path blob_dir() const;

    // A member with a session; the token is "token-" and the name.
    SignedIn join(std::string_view name);
    // Stores the bytes as a blob and records the upload with `size`, or the true size for 0.
    core::FileId upload(core::UserId user, std::string_view bytes, std::string content_type = "image/png",
                        std::uint64_t size = 0);
    // A role with these rights at position 1, held server-wide by the user.
    void grant(core::UserId user, core::Permissions permissions);
    // Commits the events as a route would; they are no request's, so events() leaves them out.
    void commit(std::vector<core::Event> events);
    // A JSON request under /api/v1 with the member's token.
    HttpReply send(const SignedIn& member, std::string_view method, std::string_view path, const std::string& body);

    // Everything committed since the last call, or since the last commit() by the world itself.
    std::vector<core::Event> events();
    core::Community community();  // a copy, taken under the lock
    // The blob names on disk, sorted.
    std::vector<std::string> blobs() const;

private:
    TempDir dir_;
    std::shared_ptr<AppState> state_;
    TestServer server_;
    EventChannel::Receiver receiver_;
};

// {"username":…,"password":…} plus any further members given as raw JSON text (",\"x\":…").
std::string registration(std::string_view username, std::string_view extra = {},
                         std::string_view password = kPassword);

}  // namespace corvane::server::testing
