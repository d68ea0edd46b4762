/*
 * Checks an invitation code behind a per-client limit on failed attempts. The attempt is first
 * counted as a failure under data_mutex. Then the code is normalized and hashed, its digest is
 * looked up in invite_codes under data_mutex, and the invitation's expiry and uses are checked
 * under community_mutex. A good code takes the counted failure back. Each internal failure becomes
 * an ApiError.
 */
#include "server/src/state/invite_check.hpp"

#include <mutex>
#include <optional>

#include "core/src/invite_code.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server {

core::Result<core::InviteId, ApiError> check_invite(AppState& state, const ClientAddr& client,
                                                    std::string_view code) {
    // Uses the join-failure clock's current time.
    return check_invite(state, client, code, JoinFailures::Clock::now());
}

core::Result<core::InviteId, ApiError> check_invite(AppState& state, const ClientAddr& client,
                                                    std::string_view code, JoinFailures::Clock::time_point now) {
    {
        std::scoped_lock lock{state.data_mutex};
        // Set before the limit check, so even a blocked request marks the server data for the next
        // save.
        state.data_dirty = true;
        if (state.data.join_failures.count_recent(client, now) >= JoinFailures::kLimit) {
            // Not counted: a client retrying while blocked is not blocked for longer.
            return core::Err{ApiError::of(ErrorCode::rate_limited, "zu viele Fehlversuche, bitte später erneut versuchen")};
        }
        // Counted before the data lock is released, so a parallel request from the same client
        // already sees this attempt.
        state.data.join_failures.record(client, now);  // taken back below if the code is good
    }
    enum class Failure { unknown, expired };
    // Only expiry gets its own failure: a malformed, unknown, revoked or used-up code all end as
    // invite_invalid.
    auto outcome = [&]() -> core::Result<core::InviteId, Failure> {
        auto normalized = core::normalize_invite_code(code);
        if (!normalized) return core::Err{Failure::unknown};
        const auto digest = sha256(*normalized);
        std::optional<core::InviteId> id;
        {
            std::scoped_lock lock{state.data_mutex};
            if (auto found = state.data.invite_codes.find(digest); found != state.data.invite_codes.end()) {
                id = found->second;
            }
        }
        if (!id) return core::Err{Failure::unknown};
        // Taken only after the data lock is released, keeping the two locks apart.
        std::scoped_lock lock{state.community_mutex};
        const auto now_wall = now_ms();
        auto invite = state.community.invites.find(*id);
        if (invite == state.community.invites.end()) return core::Err{Failure::unknown};
        // The end is inclusive: with expires_ms 1000, a check at 1000 already fails as expired.
        if (invite->second.expires_ms && now_wall >= *invite->second.expires_ms) return core::Err{Failure::expired};
        // With uses 5 and max_uses 5, the code counts as used up.
        if (invite->second.max_uses && invite->second.uses >= *invite->second.max_uses) {
            return core::Err{Failure::unknown};
        }
        return *id;
    }();
    if (outcome) {
        std::scoped_lock lock{state.data_mutex};
        // Uses the same `now` as the record above, so this removes that attempt.
        state.data.join_failures.forget(client, now);
        return outcome.value();
    }
    if (outcome.error() == Failure::expired) {
        return core::Err{ApiError::of(ErrorCode::invite_expired, "Einladung ist abgelaufen")};
    }
    return core::Err{ApiError::of(ErrorCode::invite_invalid, "Einladung ist unbekannt, widerrufen oder aufgebraucht")};
}

}  // namespace corvane::server
