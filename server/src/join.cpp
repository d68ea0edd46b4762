/*
 * Decides whether a join with an invite code may go ahead, and limits how often one client address
 * may fail. resolve_client_addr picks the address to charge: the socket peer, or an
 * X-Forwarded-For entry when the peer is a listed proxy. check_invite checks and records the
 * attempt in JoinFailures, which keeps a queue of attempt times per address. It then looks the
 * code up by its SHA-256 digest and takes the record back only if the code is good. JoinFailures
 * has no lock of its own; check_invite reaches it under data_mutex.
 */
#include "server/src/join.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include <boost/asio/ip/address.hpp>

#include "core/src/invite_code.hpp"
#include "server/src/state.hpp"

namespace corvane::server {
namespace {

// An empty value passes; any control byte other than tab, or any byte above 0x7e, rejects the
// whole header value.
bool visible_or_tab(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == 0x09 || (byte >= 0x20 && byte <= 0x7e);
    });
}

// Strips ASCII whitespace from both ends; empty or all-whitespace text gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Whole seconds since `then`; a reading from the future counts as none.
bool left_window(JoinFailures::Clock::time_point then, JoinFailures::Clock::time_point now) {
    // The cast truncates, so a time point stays inside the window until kWindow whole seconds have
    // passed.
    return now > then && std::chrono::duration_cast<std::chrono::seconds>(now - then) >= JoinFailures::kWindow;
}

}  // namespace

std::optional<ClientAddr> ClientAddr::parse(std::string_view text) {
    // Zones ("fe80::1%eth0") name an interface, not a client.
    if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto v4 = boost::asio::ip::make_address_v4(text, ec);
    if (!ec) return ClientAddr::v4(v4.to_bytes());
    auto v6 = boost::asio::ip::make_address_v6(text, ec);
    if (!ec) return ClientAddr::v6(v6.to_bytes());
    return std::nullopt;
}

std::size_t ClientAddrHash::operator()(const ClientAddr& addr) const {
    // Seeding with the variant index keeps IPv4 and IPv6 apart even where their bytes would mix to
    // the same value.
    std::size_t hash = addr.value().index();
    auto mix = [&](auto bytes) {
        for (auto byte : bytes) hash = hash * 131 + byte;
    };
    if (auto* v4 = std::get_if<ClientAddr::V4>(&addr.value())) mix(*v4);
    if (auto* v6 = std::get_if<ClientAddr::V6>(&addr.value())) mix(*v6);
    return std::hash<std::size_t>{}(hash);
}

ClientAddr resolve_client_addr(const ClientAddr& peer, std::span<const ClientAddr> trusted_proxies,
                               const net::Headers& headers) {
    if (peer.is_unknown()) return peer;
    // A header is only believed when the peer is a listed trusted proxy.
    if (std::find(trusted_proxies.begin(), trusted_proxies.end(), peer) == trusted_proxies.end()) return peer;
    auto values = headers.all("x-forwarded-for");
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
        if (!visible_or_tab(*value)) continue;
        std::string_view rest = *value;
        while (true) {
            auto comma = rest.rfind(',');
            auto item = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            if (!item.empty()) {
                auto parsed = ClientAddr::parse(item);
                return parsed ? *parsed : peer;
            }
            if (comma == std::string_view::npos) break;
            rest = rest.substr(0, comma);
        }
    }
    return peer;
}

// Prunes from the front, relying on record appending in time order; an unseen address gives 0 and
// gets no entry.
std::size_t JoinFailures::count_recent(const ClientAddr& addr, Clock::time_point now) {
    auto found = failures_.find(addr);
    if (found == failures_.end()) return 0;
    auto& queue = found->second;
    while (!queue.empty() && left_window(queue.front(), now)) queue.pop_front();
    return queue.size();
}

void JoinFailures::record(const ClientAddr& addr, Clock::time_point now) {
    (void)count_recent(addr, now);
    // Drops every address whose newest time has left the window or whose queue is empty, so the
    // map holds only live failures.
    std::erase_if(failures_, [&](const auto& entry) {
        return entry.second.empty() || left_window(entry.second.back(), now);
    });
    failures_[addr].push_back(now);
}

void JoinFailures::forget(const ClientAddr& addr, Clock::time_point at) {
    auto found = failures_.find(addr);
    if (found == failures_.end()) return;
    auto& queue = found->second;
    // Removes only the newest entry equal to `at`; std::next(...).base() turns the reverse
    // iterator into a forward one at that element.
    auto newest = std::find(queue.rbegin(), queue.rend(), at);
    if (newest != queue.rend()) queue.erase(std::next(newest).base());
    if (queue.empty()) failures_.erase(found);
}

core::Result<core::InviteId, ApiError> check_invite(AppState& state, const ClientAddr& client,
                                                    std::string_view code) {
    return check_invite(state, client, code, JoinFailures::Clock::now());
}

core::Result<core::InviteId, ApiError> check_invite(AppState& state, const ClientAddr& client,
                                                    std::string_view code, JoinFailures::Clock::time_point now) {
    {
        std::scoped_lock lock{state.data_mutex};
        // Set even on the rate-limited path, since count_recent prunes there too.
        state.data_dirty = true;
        if (state.data.join_failures.count_recent(client, now) >= JoinFailures::kLimit) {
            // Not counted: a client retrying while blocked is not blocked for longer.
            return core::Err{ApiError::of(ErrorCode::rate_limited, "zu viele Fehlversuche, bitte später erneut versuchen")};
        }
        // Recording under the same lock as the limit check makes parallel attempts see each other,
        // so they cannot all slip under kLimit.
        state.data.join_failures.record(client, now);  // taken back below if the code is good
    }
    enum class Failure { unknown, expired };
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
        std::scoped_lock lock{state.community_mutex};
        const auto now_wall = now_ms();
        auto invite = state.community.invites.find(*id);
        if (invite == state.community.invites.end()) return core::Err{Failure::unknown};
        if (invite->second.expires_ms && now_wall >= *invite->second.expires_ms) return core::Err{Failure::expired};
        // A used-up invite reports the same failure as a missing one; only expiry gets its own
        // code.
        if (invite->second.max_uses && invite->second.uses >= *invite->second.max_uses) {
            return core::Err{Failure::unknown};
        }
        return *id;
    }();
    if (outcome) {
        std::scoped_lock lock{state.data_mutex};
        // Uses the same `now` that record stored, so this attempt's entry is the one taken back.
        state.data.join_failures.forget(client, now);
        return outcome.value();
    }
    if (outcome.error() == Failure::expired) {
        return core::Err{ApiError::of(ErrorCode::invite_expired, "Einladung ist abgelaufen")};
    }
    return core::Err{ApiError::of(ErrorCode::invite_invalid, "Einladung ist unbekannt, widerrufen oder aufgebraucht")};
}

}  // namespace corvane::server
