#include "sfu/src/udp.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::sfu::udp {
namespace net = boost::asio;
using boost::system::error_code;
using net::ip::udp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr std::uint8_t kVideoHeader = 0x47;
// Datagrams handled back to back before the loop lets other tasks of its thread run: under
// saturation the non-blocking receive never has to wait, so the loop would never give way.
constexpr unsigned kBurstBeforeYield = 64;

std::shared_ptr<spdlog::logger> udp_logger() {
    if (auto existing = spdlog::get(kLogTarget)) return existing;
    auto fallback = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(kLogTarget, fallback->sinks().begin(), fallback->sinks().end());
    logger->set_level(fallback->level());
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {  // registered meanwhile by another thread
        if (auto existing = spdlog::get(kLogTarget)) return existing;
    }
    return logger;
}

SocketAddress to_address(const udp::endpoint& ep) {
    const auto ip = ep.address();
    if (ip.is_v4()) return SocketAddress::ipv4(ip.to_v4().to_bytes(), ep.port());
    SocketAddress a;
    a.v6 = true;
    const auto bytes = ip.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.ip.begin());
    a.port = ep.port();
    a.scope_id = ip.to_v6().scope_id();
    a.flow_info = reinterpret_cast<const sockaddr_in6*>(ep.data())->sin6_flowinfo;
    return a;
}

udp::endpoint to_endpoint(const SocketAddress& a) {
    if (!a.v6) {
        net::ip::address_v4::bytes_type b;
        std::copy_n(a.ip.begin(), b.size(), b.begin());
        return {net::ip::address_v4{b}, a.port};
    }
    net::ip::address_v6::bytes_type b;
    std::copy_n(a.ip.begin(), b.size(), b.begin());
    udp::endpoint ep{net::ip::address_v6{b, a.scope_id}, a.port};
    reinterpret_cast<sockaddr_in6*>(ep.data())->sin6_flowinfo = a.flow_info;
    return ep;
}

std::string describe(const udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// ICMP errors that a UDP socket reports for an earlier send (a client that went away); they
// say nothing about the socket itself.
bool is_connection_reset(const error_code& ec) {
    return ec == net::error::connection_reset || ec == net::error::connection_refused;
}

enum class Source : std::uint8_t { socket, stats, sweep };
constexpr std::array<std::array<Source, 3>, 6> kPollOrders{{
    {Source::socket, Source::stats, Source::sweep},
    {Source::socket, Source::sweep, Source::stats},
    {Source::stats, Source::socket, Source::sweep},
    {Source::stats, Source::sweep, Source::socket},
    {Source::sweep, Source::socket, Source::stats},
    {Source::sweep, Source::stats, Source::socket},
}};

struct Loop {
    Loop(udp::socket s, std::shared_ptr<SharedRouter> r, RemovalSender q)
        : socket(std::move(s)), router(std::move(r)), removals(std::move(q)) {}

    udp::socket socket;
    std::shared_ptr<SharedRouter> router;
    RemovalSender removals;
    std::shared_ptr<spdlog::logger> log = udp_logger();
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReceiveBufferBytes);
    std::vector<SocketAddress> targets;
    std::uint64_t video_dropped = 0;
    RouterStats last_stats;
    std::uint64_t last_video_dropped = 0;

    net::awaitable<void> handle_datagram(std::size_t n, const udp::endpoint& from) {
        targets.clear();
        const auto outcome = router->decide(Bytes{buffer.data(), n}, to_address(from), targets);
        if (std::holds_alternative<Forward>(outcome)) {
            co_await relay(n);
            co_return;
        }
        // Only relayed runs keep the target list's storage; a reply or refusal ends the run.
        std::vector<SocketAddress>{}.swap(targets);
        if (const auto* reply = std::get_if<Reply>(&outcome)) {
            const auto bytes = reply->packet.encode();
            error_code ec;
            socket.send_to(net::buffer(bytes), from, 0, ec);
            if (ec == net::error::would_block) std::tie(ec, std::ignore) = co_await socket.async_send_to(net::buffer(bytes), from, kAsTuple);
            if (ec) log->debug("Antwort fehlgeschlagen from={} error={}", describe(from), ec.message());
        } else if (const auto* drop = std::get_if<Drop>(&outcome)) {
            if (log->should_log(spdlog::level::trace))
                log->trace("Datagramm verworfen from={} reason={}", describe(from), to_string(drop->reason));
        }
    }

    net::awaitable<void> relay(std::size_t n) {
        const auto bytes = net::buffer(buffer.data(), n);
        const bool video = buffer[0] == kVideoHeader;
        std::uint64_t lost = 0;
        for (const auto& target : targets) {
            const auto to = to_endpoint(target);
            error_code ec;
            socket.send_to(bytes, to, 0, ec);
            if (ec == net::error::would_block) {
                // A late video frame is worthless and the next keyframe repairs the loss, while
                // a lost audio frame or keyframe request is heard or seen by everyone.
                if (video) {
                    ++lost;
                    continue;
                }
                std::tie(ec, std::ignore) = co_await socket.async_send_to(bytes, to, kAsTuple);
            }
            if (ec) log->debug("Weiterleiten fehlgeschlagen addr={} error={}", describe(to), ec.message());
        }
        video_dropped += lost;
    }

    void report_stats() {
        auto stats = router->stats();
        if (stats.forwarded == last_stats.forwarded && stats.dropped == last_stats.dropped &&
            video_dropped == last_video_dropped)
            return;
        log->debug("SFU-Zähler forwarded={} dropped={} video_dropped={}", stats.forwarded, to_string(stats.dropped),
                   video_dropped);
        last_stats = std::move(stats);
        last_video_dropped = video_dropped;
    }

    void sweep() {
        for (const auto& removed : router->sweep()) {
            log->debug("Voice-Teilnehmer inaktiv, entfernt participant={}", removed.participant);
            removals.push(removed);
        }
    }
};

}  // namespace

core::Result<udp::socket, error_code> bind_socket(const net::any_io_executor& executor, const udp::endpoint& at) {
    udp::socket socket{executor};
    error_code ec;
    socket.open(at.protocol(), ec);
    if (ec) return core::Err{ec};
    error_code ignored;  // the system may cap buffer sizes; the defaults still work
    socket.set_option(net::socket_base::receive_buffer_size{kSocketBufferBytes}, ignored);
    socket.set_option(net::socket_base::send_buffer_size{kSocketBufferBytes}, ignored);
    socket.bind(at, ec);
    if (ec) return core::Err{ec};
    return socket;
}

net::awaitable<error_code> run(udp::socket socket, std::shared_ptr<SharedRouter> router, RemovalSender removals,
                               LoopTimings timings) {
    Loop loop{std::move(socket), std::move(router), std::move(removals)};
    error_code ec;
    // Sends are tried without waiting so that a full send buffer costs video copies, not time.
    loop.socket.non_blocking(true, ec);
    if (ec) co_return ec;

    const auto executor = co_await net::this_coro::executor;
    const auto cancelled = co_await net::this_coro::cancellation_state;
    net::steady_timer wake{executor};
    std::minstd_rand random{std::random_device{}()};
    auto next_sweep = std::chrono::steady_clock::now();  // both timers fire once at start
    auto next_stats = next_sweep;
    unsigned burst = 0;

    for (;;) {
        if (cancelled.cancelled() != net::cancellation_type::none) co_return net::error::operation_aborted;
        if (++burst >= kBurstBeforeYield) {
            burst = 0;
            co_await net::post(executor, net::use_awaitable);
            continue;
        }
        // Poll the ready sources in a random order so none can starve the others; handle one.
        const auto now = std::chrono::steady_clock::now();
        bool handled = false;
        for (Source source : kPollOrders[random() % kPollOrders.size()]) {
            if (source == Source::sweep && now >= next_sweep) {
                next_sweep += timings.sweep_period;  // missed ticks follow one after another
                loop.sweep();
                handled = true;
            } else if (source == Source::stats && now >= next_stats) {
                next_stats += timings.stats_period;
                loop.report_stats();
                handled = true;
            } else if (source == Source::socket) {
                udp::endpoint from;
                std::size_t n = loop.socket.receive_from(net::buffer(loop.buffer), from, 0, ec);
                if (ec == net::error::would_block || ec == net::error::try_again) continue;
                handled = true;
                // Some systems report an oversized datagram as an error after filling the buffer;
                // it is then refused like any other oversized one.
                if (ec == net::error::message_size) {
                    n = loop.buffer.size();
                } else if (is_connection_reset(ec)) {
                    break;
                } else if (ec) {
                    co_return ec;
                }
                co_await loop.handle_datagram(n, from);
            }
            if (handled) break;
        }
        if (handled) continue;

        burst = 0;
        wake.expires_at(std::min(next_sweep, next_stats));
        co_await (loop.socket.async_wait(udp::socket::wait_read, kAsTuple) || wake.async_wait(kAsTuple));
    }
}

struct ForwardingUnit::Control {
    explicit Control(net::strand<net::any_io_executor> s) : strand(std::move(s)) {}
    net::strand<net::any_io_executor> strand;
    net::cancellation_signal signal;  // emitted on the strand only
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> running{true};
};

std::unique_ptr<ForwardingUnit> ForwardingUnit::start(udp::socket socket, std::shared_ptr<SharedRouter> router,
                                                      RemovalSender removals, LoopTimings timings) {
    error_code ec;
    auto local = socket.local_endpoint(ec);
    auto control = std::make_shared<Control>(net::make_strand(socket.get_executor()));
    net::co_spawn(control->strand, run(std::move(socket), std::move(router), std::move(removals), timings),
                  net::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr failure,
                                                                                 error_code result) {
                      control->running = false;
                      if (control->stop_requested) return;
                      if (failure) {
                          try {
                              std::rethrow_exception(failure);
                          } catch (const std::exception& e) {
                              udp_logger()->error("SFU beendet: {}", e.what());
                          } catch (...) {
                              udp_logger()->error("SFU beendet: unbekannter Fehler");
                          }
                          return;
                      }
                      udp_logger()->error("SFU beendet: {}", result.message());
                  }));
    return std::unique_ptr<ForwardingUnit>{new ForwardingUnit{std::move(control), local}};
}

bool ForwardingUnit::running() const { return control_->running; }

void ForwardingUnit::stop() {
    if (control_->stop_requested.exchange(true)) return;
    net::post(control_->strand, [control = control_] { control->signal.emit(net::cancellation_type::terminal); });
}

ForwardingUnit::~ForwardingUnit() { stop(); }

}  // namespace corvane::sfu::udp
