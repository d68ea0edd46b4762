#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/src/ids.hpp"
#include "core/src/result.hpp"
#include "server/src/base/error.hpp"
#include "server/src/net/http_types.hpp"

namespace corvane::server {

// The address failed attempts are counted under. An IPv4 address and the same address written
// IPv4-mapped are different clients; every request without a known peer shares one bucket.
class ClientAddr {
public:
    using V4 = std::array<std::uint8_t, 4>;
    using V6 = std::array<std::uint8_t, 16>;

    ClientAddr() = default;  // unknown
    static ClientAddr v4(V4 bytes) { return ClientAddr{bytes}; }
    static ClientAddr v6(V6 bytes) { return ClientAddr{bytes}; }
    // Dotted-decimal IPv4 or textual IPv6, without port, brackets or zone.
    static std::optional<ClientAddr> parse(std::string_view text);

    bool is_unknown() const { return std::holds_alternative<std::monostate>(value_); }
    const std::variant<std::monostate, V4, V6>& value() const { return value_; }
    bool operator==(const ClientAddr&) const = default;

private:
    template <class T>
    explicit ClientAddr(T bytes) : value_(bytes) {}
    std::variant<std::monostate, V4, V6> value_;
};

struct ClientAddrHash {
    std::size_t operator()(const ClientAddr& addr) const;
};

// Looks through x-forwarded-for only when the TCP peer is one of the trusted proxies; then the
// right-most non-empty item decides, and an item that is no plain address falls back to the peer.
ClientAddr resolve_client_addr(const ClientAddr& peer, std::span<const ClientAddr> trusted_proxies,
                               const net::Headers& headers);

// Failed attempts per client address over the last minute; the guarded ways in refuse a client
// with kJoinFailureLimit of them. Lives in memory only; the caller holds the data lock.
class JoinFailures {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kWindow = std::chrono::seconds(60);
    static constexpr std::size_t kLimit = 5;

    // Failures of the address younger than the window, after dropping its older ones.
    std::size_t count_recent(const ClientAddr& addr, Clock::time_point now);
    // Adds a failure; forgets every address whose newest failure has left the window.
    void record(const ClientAddr& addr, Clock::time_point now);
    // Takes back one failure recorded at `at`. A guarded way records its attempt as a failure in
    // the same step as it checks the limit, and takes it back once the attempt succeeds: checking
    // first and counting after the (slow) verification would let any number of attempts sent at
    // once through.
    void forget(const ClientAddr& addr, Clock::time_point at);

    std::size_t tracked_addresses() const { return failures_.size(); }

private:
    std::unordered_map<ClientAddr, std::deque<Clock::time_point>, ClientAddrHash> failures_;
};

}  // namespace corvane::server
