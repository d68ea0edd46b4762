/*
 * Creates, lists and revokes invitations and answers the instance info query. create_invite reads
 * the JSON body into an InviteRequest and draws an id, then add_invite takes community_mutex and
 * issue_invite takes data_mutex inside it. issue_invite draws a random code whose digest is not
 * yet known, checks the creator's rights, stores only the digest (mapped to the id) and the code's
 * prefix, and returns an InviteCreated event that add_invite hands to state.commit. The plain code
 * leaves only in the 201 reply. instance_info reports the name, join policy and setup state, plus
 * an invitation's status when the query names one.
 */
#include "server/src/api/invites.hpp"

#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <openssl/rand.h>

#include "core/src/community.hpp"
#include "core/src/forms/invite_json.hpp"
#include "core/src/forms/settings_json.hpp"
#include "core/src/invite_code.hpp"
#include "core/src/json/json.hpp"
#include "core/src/permissions.hpp"
#include "core/src/ranks.hpp"
#include "core/src/server_settings.hpp"
#include "server/src/api/query.hpp"
#include "server/src/base/join.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/state/invite_check.hpp"

namespace corvane::server::api::invites {
namespace {

struct CreateInvite {
    core::Clearable<std::uint64_t> expires_in_ms;  // absent: the default lifetime; null: never
    std::optional<std::uint32_t> max_uses;
    std::optional<core::RoleId> role;
};

// Requests are only read; the writer exists because a field's codec comes in pairs.
void write_clearable(json::Writer& w, const core::Clearable<std::uint64_t>& value) {
    // Only a present, non-null value is written as a number; an absent value and an explicit null
    // both come out as null.
    if (value && *value) {
        w.number(**value);
    } else {
        w.null();
    }
}

}  // namespace
}  // namespace corvane::server::api::invites

namespace corvane::json {
using corvane::server::api::invites::CreateInvite;

// Every key may be missing. expires_in_ms goes through a reader that keeps an explicit null apart
// from absence, which create_invite needs to tell "default lifetime" from "never".
template <>
inline constexpr auto form<CreateInvite> = record<CreateInvite>(
    "CreateInvite",
    field("expires_in_ms", &CreateInvite::expires_in_ms,
          with(&corvane::server::api::invites::write_clearable, &corvane::core::de_nullable_file_id))
        .or_default(),
    field("max_uses", &CreateInvite::max_uses).or_default(), field("role", &CreateInvite::role).or_default());
}  // namespace corvane::json

namespace corvane::server::api::invites {
namespace {

enum class InviteStatus : std::uint8_t { valid = 0, invalid = 1, expired = 2 };

// The switch has no default, so each enumerator needs its own case.
void serialize_invite_status_field(json::Writer& w, InviteStatus status) {
    w.key("invite");
    switch (status) {
        case InviteStatus::valid: w.string("valid"); break;
        case InviteStatus::invalid: w.string("invalid"); break;
        case InviteStatus::expired: w.string("expired"); break;
    }
}

ApiError core_error(const core::CoreError& error) { return ApiError::from_core(error); }

// Caps at the TimeMs maximum instead of wrapping: with a = max − 10 and b = 20 the result is max;
// with a = 1000 and b = 500 it is 1500.
core::TimeMs saturating_add(core::TimeMs a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<core::TimeMs>::max();
    return b > kMax - a ? kMax : a + b;
}

// The creator's rights over the invitation asked for; the caller holds community_mutex.
core::Result<void, core::CoreError> check_creator(const core::Community& community, const InviteRequest& request) {
    if (!community.members.contains(request.creator)) return core::Err{core::CoreError::not_member()};
    const auto held = community.base_permissions(request.creator);
    if (!held.contains(core::Permissions::CREATE_INVITES)) {
        return core::Err{core::CoreError::missing_permission(core::Permissions::CREATE_INVITES)};
    }
    if (!request.role) return {};
    const auto role = community.server.roles.find(*request.role);
    if (role == community.server.roles.end()) return core::Err{core::CoreError::unknown_role(*request.role)};
    if (request.creator == community.server.owner) return {};
    const auto rank = core::highest_position(community, request.creator);
    if (!rank || role->second.position >= *rank) return core::Err{core::CoreError::role_not_below_own()};
    if (!held.contains(role->second.permissions)) return core::Err{core::CoreError::permissions_not_held()};
    return {};
}

}  // namespace

// Character i comes from bits 5i to 5i+4, picking one of 32 alphabet entries: if the low five bits
// are 3, the first character is kInviteAlphabet[3]. Bits past 5 × kInviteCodeLength are ignored.
std::string invite_code_from_bits(std::uint64_t bits) {
    std::string code;
    code.reserve(core::kInviteCodeLength);
    for (std::size_t i = 0; i < core::kInviteCodeLength; ++i) code += core::kInviteAlphabet[(bits >> (5 * i)) & 31];
    return code;
}

std::string generate_invite_code() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // A code that is not random could be guessed; better no invitation at all.
        throw std::runtime_error("Zufallsquelle nicht verfügbar");
    }
    std::uint64_t bits = 0;
    // Byte 0 lands in the lowest eight bits, byte 7 in the highest.
    for (std::size_t i = 0; i < sizeof bytes; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return invite_code_from_bits(bits);
}

// The caller must hold community_mutex, since check_creator reads state.community; data_mutex is
// taken here, so the lock order is community, then data. The code is redrawn until its digest is
// not yet a key of invite_codes. It is drawn before the rights check, so a refused request stores
// nothing and leaves data_dirty unset.
core::Result<IssuedInvite, ApiError> issue_invite(AppState& state, const InviteRequest& request) {
    std::scoped_lock lock{state.data_mutex};
    auto& codes = state.data.invite_codes;
    std::string code;
    core::Digest digest{};
    do {
        code = generate_invite_code();
        digest = core::invite_code_digest(code);
    } while (codes.contains(digest));

    if (auto allowed = check_creator(state.community, request); !allowed) {
        return core::Err{core_error(allowed.error())};
    }

    core::Invite invite;
    invite.id = request.id;
    invite.prefix = code.substr(0, kInvitePrefixLen);
    invite.creator = request.creator;
    invite.created_ms = request.now_ms;
    // Without a lifetime, expires_ms is left as constructed; with one, it is now plus the
    // lifetime, capped at the maximum.
    if (request.lifetime_ms) invite.expires_ms = saturating_add(request.now_ms, *request.lifetime_ms);
    invite.max_uses = request.max_uses;
    invite.uses = 0;
    invite.role = request.role;

    state.data_dirty = true;
    codes.insert_or_assign(digest, request.id);
    IssuedInvite issued{invite, std::move(code), {}};
    issued.events.emplace_back(core::InviteCreated{request.creator, std::move(invite)});
    return issued;
}

core::Result<IssuedInvite, ApiError> add_invite(AppState& state, const InviteRequest& request) {
    // community_mutex stays held across issue_invite and commit, so the check, the stored digest
    // and the event all happen under one lock. The events are cleared after commit so the returned
    // value no longer carries them.
    std::scoped_lock lock{state.community_mutex};
    auto issued = issue_invite(state, request);
    if (!issued) return core::Err{issued.error()};
    state.community_dirty = true;
    state.commit(std::move(issued->events));
    issued->events.clear();
    return issued;
}

Reply create_invite(AppState& state, Frame& frame) {
    auto body = read_json<CreateInvite>(frame.body);
    if (!body) return core::Err{body.error()};
    InviteRequest request;
    request.creator = frame.user;
    // An absent key gives kDefaultInviteLifetimeMs, null gives no lifetime and a number gives that
    // lifetime; e.g. {"expires_in_ms":null,"max_uses":5} asks for an invitation without expiry,
    // usable five times.
    request.lifetime_ms = body->expires_in_ms ? *body->expires_in_ms : std::optional{kDefaultInviteLifetimeMs};
    request.max_uses = body->max_uses;
    request.role = body->role;
    // Zero for either field is refused before an id is drawn; leaving either out is allowed.
    if ((request.lifetime_ms && *request.lifetime_ms == 0) || (request.max_uses && *request.max_uses == 0)) {
        return core::Err{ApiError::invalid_input("Gültigkeit und Nutzungen müssen größer als null sein")};
    }
    request.now_ms = now_ms();
    request.id = state.draw_id();  // used up even when the creation is refused below

    auto made = add_invite(state, request);
    if (!made) return core::Err{made.error()};
    std::string out;
    out.reserve(256);
    json::Writer w{out};
    w.begin_object();
    core::write_invite(w, made->invite);
    w.key("code");
    w.string(made->code);
    w.end_object();
    // The reply is the invitation's JSON with the plain code added, under status 201.
    return Answer::json(std::move(out), 201);
}

Reply list_invites(AppState& state, Frame& frame) {
    std::vector<core::Invite> kept;
    {
        std::scoped_lock lock{state.community_mutex};
        const auto& community = state.community;
        if (!community.members.contains(frame.user)) return core::Err{core_error(core::CoreError::not_member())};
        const auto held = community.base_permissions(frame.user);
        const bool manages = held.contains(core::Permissions::MANAGE_INVITES);
        const bool creates = held.contains(core::Permissions::CREATE_INVITES);
        if (!manages && !creates) {
            return core::Err{core_error(core::CoreError::missing_permission(core::Permissions::CREATE_INVITES))};
        }
        // Holders of MANAGE_INVITES get every invitation, holders of only CREATE_INVITES their
        // own. The copies are serialized after the lock is released.
        for (const auto& [id, invite] : community.invites) {
            if (manages || invite.creator == frame.user) kept.push_back(invite);
        }
    }
    std::string out;
    out.reserve(2 + kept.size() * 160);
    json::Writer w{out};
    core::serialize_invites(w, kept);
    return Answer::json(std::move(out));
}

Reply revoke_invite(AppState& state, Frame& frame) {
    std::scoped_lock lock{state.community_mutex};
    const auto& community = state.community;
    if (!community.members.contains(frame.user)) return core::Err{core_error(core::CoreError::not_member())};
    const auto invite = community.invites.find(frame.id);
    // Someone who may not revoke it learns no more than about an invitation that does not exist.
    const auto unknown = core_error(core::CoreError::unknown_invite(frame.id));
    if (invite == community.invites.end()) return core::Err{unknown};
    const auto held = community.base_permissions(frame.user);
    // Revoking one's own invitation still needs CREATE_INVITES; a creator who lost it gets the
    // same unknown_invite answer as anyone else.
    const bool own = invite->second.creator == frame.user && held.contains(core::Permissions::CREATE_INVITES);
    if (!held.contains(core::Permissions::MANAGE_INVITES) && !own) return core::Err{unknown};
    // The creator is copied before commit, for the InviteRevoked event.
    const core::UserId creator = invite->second.creator;
    state.community_dirty = true;
    state.commit({core::InviteRevoked{frame.user, frame.id, creator}});
    return Answer::no_content();
}

Reply instance_info(AppState& state, Frame& frame) {
    const ClientAddr client = client_addr(state, frame);
    std::optional<std::string> code;
    // Only "invite" is read and other keys are ignored; a second "invite" is refused.
    for (auto& [key, value] : form_pairs(frame.query)) {
        if (key != "invite") continue;
        if (code) {
            // The query reader's own refusal: plain text, not the API's JSON error.
            return Answer{400, "text/plain; charset=utf-8", std::string{kQueryPrefix} + ": duplicate field `invite`", {}};
        }
        code = std::move(value);
    }

    std::optional<InviteStatus> status;
    if (code) {
        // Invalid and expired invitations are reported in the body with status 200; any other
        // error from check_invite ends the request with that error.
        auto checked = check_invite(state, client, *code);
        if (checked) {
            status = InviteStatus::valid;
        } else if (checked.error().code == ErrorCode::invite_invalid) {
            status = InviteStatus::invalid;
        } else if (checked.error().code == ErrorCode::invite_expired) {
            status = InviteStatus::expired;
        } else {
            return core::Err{checked.error()};
        }
    }

    bool setup_required = false;
    {
        // The two mutexes are taken one after the other and never held together.
        std::scoped_lock lock{state.data_mutex};
        setup_required = state.data.setup_token.has_value();
    }
    std::string name;
    core::JoinPolicy policy{};
    {
        std::scoped_lock lock{state.community_mutex};
        name = state.community.name;
        policy = state.community.settings.join_policy;
    }

    std::string out;
    out.reserve(96 + name.size());
    json::Writer w{out};
    w.begin_object();
    w.key("name");
    w.string(name);
    core::serialize_join_policy_field(w, policy);
    core::serialize_protocol_version_field(w, 1);
    w.key("setup_required");
    w.boolean(setup_required);
    // The "invite" key appears only when the query named one.
    if (status) serialize_invite_status_field(w, *status);
    w.end_object();
    return Answer::json(std::move(out));
}

}  // namespace corvane::server::api::invites
