/*
 * Finds the client address a request counts under, and keeps a list of failed attempt times for
 * each address. resolve_client_addr looks past the TCP peer only when the peer is a trusted proxy.
 * JoinFailures holds each address's failure times oldest first in a deque and drops times older
 * than the window from the front whenever that address is counted.
 */
#include "server/src/base/join.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include <boost/asio/ip/address.hpp>

namespace corvane::server {
namespace {

// A header value with any other byte is skipped whole, and the search moves on to the previous
// x-forwarded-for line.
bool visible_or_tab(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == 0x09 || (byte >= 0x20 && byte <= 0x7e);
    });
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Whole seconds since `then`; a reading from the future counts as none.
bool left_window(JoinFailures::Clock::time_point then, JoinFailures::Clock::time_point now) {
    // duration_cast truncates, so 59.9 s counts as 59 s and stays inside the window; a now equal
    // to or before then never leaves it.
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
    // Starting from the variant index keeps the unknown address, which has no bytes, apart from
    // every real address.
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

std::size_t JoinFailures::count_recent(const ClientAddr& addr, Clock::time_point now) {
    auto found = failures_.find(addr);
    if (found == failures_.end()) return 0;
    auto& queue = found->second;
    while (!queue.empty() && left_window(queue.front(), now)) queue.pop_front();
    return queue.size();
}

void JoinFailures::record(const ClientAddr& addr, Clock::time_point now) {
    (void)count_recent(addr, now);
    // Each record sweeps the whole map, so addresses that stop failing do not stay; an empty queue
    // left by count_recent goes here too.
    std::erase_if(failures_, [&](const auto& entry) {
        return entry.second.empty() || left_window(entry.second.back(), now);
    });
    failures_[addr].push_back(now);
}

void JoinFailures::forget(const ClientAddr& addr, Clock::time_point at) {
    auto found = failures_.find(addr);
    if (found == failures_.end()) return;
    auto& queue = found->second;
    auto newest = std::find(queue.rbegin(), queue.rend(), at);
    // next(newest).base() is the forward iterator to the element newest points at, so only the
    // newest matching entry goes.
    if (newest != queue.rend()) queue.erase(std::next(newest).base());
    if (queue.empty()) failures_.erase(found);
}

}  // namespace corvane::server
