/*
 * Moderation handlers over the shared community: two kick routes that share one helper, a ban and
 * its lifting, the ban list, and the moderation log. Bodies are parsed before any lock is taken.
 * Each write then takes community_mutex, checks the caller's rights, normalizes the reason, marks
 * the community dirty and commits one event, all under that single hold. The two read handlers
 * copy what they need under the lock and write JSON only after releasing it, so commits wait only
 * for the copy.
 */
#include "server/src/api/members.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/forms/file_json.hpp"
#include "core/src/forms/invite_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/moderation.hpp"
#include "core/src/permissions.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api::members {
namespace {

// Two records of the same shape, so that a body error names the route's own.
struct KickRequest {
    // Because the form marks the field or_default, an absent "reason" leaves this empty.
    std::optional<std::string> reason;
};
struct BanRequest {
    std::optional<std::string> reason;
};

}  // namespace
}  // namespace corvane::server::api::members

namespace corvane::json {
using corvane::server::api::members::BanRequest;
using corvane::server::api::members::KickRequest;

// read_json uses this form for kick bodies, and body errors cite the record name "KickRequest".
template <>
inline constexpr auto form<KickRequest> = record<KickRequest>("KickRequest", field("reason", &KickRequest::reason).or_default());
// This is the ban body's own form, so its errors cite "BanRequest" even though the shape matches
// the kick body.
template <>
inline constexpr auto form<BanRequest> = record<BanRequest>("BanRequest", field("reason", &BanRequest::reason).or_default());
}  // namespace corvane::json

namespace corvane::server::api::members {
namespace {

using core::CoreError;
using core::Permissions;

// Every refusal in this file goes through this wrapper, so all of them take the API's error form
// the same way.
ApiError core_error(const CoreError& error) { return ApiError::from_core(error); }

// The kick of both routes; DELETE /members/{id} passes no reason.
Reply kick(AppState& state, const Frame& frame, std::optional<std::string_view> reason) {
    // The lock spans the target check, the reason check and the commit, so the member that
    // check_target found cannot change before the event is published.
    std::scoped_lock lock{state.community_mutex};
    const auto now = now_ms();
    // check_target decides from the caller, the target id and KICK_MEMBERS, and any refusal it
    // gives passes through core_error unchanged.
    auto target = core::moderation::check_target(state.community, frame.user, frame.id, Permissions::KICK_MEMBERS);
    if (!target) return core::Err{core_error(target.error())};
    // Judged only after the gate: a caller without the right learns nothing about the reason rule.
    auto normalized = core::moderation::normalize_reason(reason);
    if (!normalized) return core::Err{core_error(normalized.error())};
    // The flag is set under the same hold as the commit that changes the community.
    state.community_dirty = true;
    // The event names the moderator (frame.user), the target (frame.id), the normalized reason and
    // the time taken under the lock.
    state.commit({core::MemberKicked{frame.user, frame.id, std::move(normalized.value()), now}});
    return Answer::no_content();
}

// Not a member, or without `required` at server level; the caller holds community_mutex.
core::Result<void, CoreError> require_base(const core::Community& community, core::UserId caller,
                                           Permissions required, Permissions named) {
    // Membership is tested first, so a non-member is refused as not_member and never reaches the
    // permission test.
    if (!community.members.contains(caller)) return core::Err{CoreError::not_member()};
    // With intersects, any one flag of `required` admits the caller. `named` is only the flag
    // cited in the refusal: moderation_log passes three flags but names KICK_MEMBERS.
    if (!community.base_permissions(caller).intersects(required)) return core::Err{CoreError::missing_permission(named)};
    return {};
}

}  // namespace

// This uses the same helper as kick_member with no reason, so both routes check, log and commit
// alike.
Reply remove_member(AppState& state, Frame& frame) { return kick(state, frame, std::nullopt); }

Reply kick_member(AppState& state, Frame& frame) {
    auto body = read_json<KickRequest>(frame.body);
    if (!body) return core::Err{body.error()};
    // A present reason is passed as a view into the parsed body, which lives until kick returns.
    return kick(state, frame, body->reason ? std::optional<std::string_view>{*body->reason} : std::nullopt);
}

Reply ban_member(AppState& state, Frame& frame) {
    auto body = read_json<BanRequest>(frame.body);
    if (!body) return core::Err{body.error()};
    // The lock is taken only after the body has been parsed, so a malformed body costs no other
    // request a wait.
    std::scoped_lock lock{state.community_mutex};
    const auto now = now_ms();
    auto target = core::moderation::check_target(state.community, frame.user, frame.id, Permissions::BAN_MEMBERS);
    if (!target) return core::Err{core_error(target.error())};
    // The name is copied out while the pointer from check_target is still valid under the lock,
    // and the Ban then owns its own copy.
    std::string username = target.value()->profile.username;
    auto reason = core::moderation::normalize_reason(
        body->reason ? std::optional<std::string_view>{*body->reason} : std::nullopt);
    if (!reason) return core::Err{core_error(reason.error())};
    // The ban record holds the target id, its username, the moderator, the normalized reason and
    // the time.
    core::Ban ban{frame.id, std::move(username), frame.user, std::move(reason.value()), now};
    state.community_dirty = true;
    state.commit({core::MemberBanned{frame.user, std::move(ban)}});
    return Answer::no_content();
}

Reply unban_member(AppState& state, Frame& frame) {
    std::scoped_lock lock{state.community_mutex};
    const auto now = now_ms();
    // This uses require_base, not check_target, because the target is looked up in bans and need
    // not be a member.
    if (auto allowed = require_base(state.community, frame.user, Permissions::BAN_MEMBERS, Permissions::BAN_MEMBERS);
        !allowed) {
        return core::Err{core_error(allowed.error())};
    }
    // Only an existing ban can be lifted, and an unknown id answers not_banned naming that id.
    if (!state.community.bans.contains(frame.id)) return core::Err{core_error(CoreError::not_banned(frame.id))};
    state.community_dirty = true;
    state.commit({core::MemberUnbanned{frame.user, frame.id, now}});
    return Answer::no_content();
}

Reply list_bans(AppState& state, Frame& frame) {
    std::vector<core::Ban> bans;
    {
        std::scoped_lock lock{state.community_mutex};
        if (auto allowed = require_base(state.community, frame.user, Permissions::BAN_MEMBERS, Permissions::BAN_MEMBERS);
            !allowed) {
            return core::Err{core_error(allowed.error())};
        }
        bans.reserve(state.community.bans.size());
        // The bans are copied under the lock so that serialization below runs without holding it.
        for (const auto& [user, ban] : state.community.bans) bans.push_back(ban);
    }
    std::string out;
    // The size is an estimate of two bytes for the brackets and 128 per ban, and longer entries
    // just grow the string.
    out.reserve(2 + bans.size() * 128);
    json::Writer w{out};
    core::serialize_bans(w, bans);
    return Answer::json(std::move(out));
}

Reply moderation_log(AppState& state, Frame& frame) {
    std::vector<core::ModerationEntry> entries;
    {
        std::scoped_lock lock{state.community_mutex};
        const auto& community = state.community;
        // Any of the three flags admits; the refusal names KICK_MEMBERS, as clients expect.
        const Permissions admitting = Permissions::MOVE_MEMBERS | Permissions::KICK_MEMBERS | Permissions::BAN_MEMBERS;
        if (auto allowed = require_base(community, frame.user, admitting, Permissions::KICK_MEMBERS); !allowed) {
            return core::Err{core_error(allowed.error())};
        }
        // This uses contains, not intersects: seeing ban reasons needs BAN_MEMBERS itself, while
        // entry to the log needs any of the three flags.
        const bool sees_ban_reasons = community.base_permissions(frame.user).contains(Permissions::BAN_MEMBERS);
        entries.reserve(community.moderation_log.size());
        // The loop walks the log from its end, so the copy lists the last appended entry first.
        for (auto entry = community.moderation_log.rbegin(); entry != community.moderation_log.rend(); ++entry) {
            entries.push_back(*entry);
            const bool ban_entry =
                entry->action == core::ModerationAction::ban || entry->action == core::ModerationAction::unban;
            // The reason is cleared only on the copy, and the stored log keeps it. A caller
            // holding only KICK_MEMBERS gets ban and unban entries without a reason and kick
            // entries with theirs.
            if (ban_entry && !sees_ban_reasons) entries.back().reason.reset();
        }
    }
    std::string out;
    out.reserve(2 + entries.size() * 128);
    json::Writer w{out};
    json::write(w, entries);
    return Answer::json(std::move(out));
}

}  // namespace corvane::server::api::members
