#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"
#include "server/src/api/mod.hpp"

// Invitations: members with the right hand out codes, which are shown once and kept only as
// digests; and what a client learns about this instance before it has an account.
namespace corvane::server::api::invites {

inline constexpr std::uint64_t kDefaultInviteLifetimeMs = 604'800'000;  // 7 days
inline constexpr std::size_t kInvitePrefixLen = 4;

// The code of 64 random bits: ten alphabet letters, the first from the lowest five bits; the
// top 14 bits go unused.
std::string invite_code_from_bits(std::uint64_t bits);
// A fresh code from the system's cryptographic random source.
std::string generate_invite_code();

// An invitation as its creator asked for it, with the id and time the handler drew.
struct InviteRequest {
    core::UserId creator = 0;
    core::InviteId id = 0;
    core::TimeMs now_ms = 0;
    std::optional<std::uint64_t> lifetime_ms;  // none: never expires
    std::optional<std::uint32_t> max_uses;     // none: unlimited
    std::optional<core::RoleId> role;
};

struct IssuedInvite {
    core::Invite invite;
    std::string code;  // the only place the code is ever seen
    std::vector<core::Event> events;
};

// Checks the creator's rights and draws a code whose digest no other invitation has, keeping
// that digest. The caller holds community_mutex; takes data_mutex for the whole run, so two
// creations never keep the same digest.
core::Result<IssuedInvite, ApiError> issue_invite(AppState& state, const InviteRequest& request);
// issue_invite and its commit under one hold of community_mutex. The events are left empty.
core::Result<IssuedInvite, ApiError> add_invite(AppState& state, const InviteRequest& request);

// POST /invites: 201 {"invite":…,"code":…}.
Reply create_invite(AppState& state, Frame& frame);
// GET /invites: every invitation to a holder of MANAGE_INVITES, otherwise the caller's own.
Reply list_invites(AppState& state, Frame& frame);
// DELETE /invites/{id}: 204; an invitation the caller may not revoke answers as a missing one.
Reply revoke_invite(AppState& state, Frame& frame);
// GET /instance, without sign-in: name, join policy, protocol version, whether setup is
// pending, and for ?invite=… whether that code would be taken now.
Reply instance_info(AppState& state, Frame& frame);

}  // namespace corvane::server::api::invites
