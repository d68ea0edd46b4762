#include "sfu/src/udp.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::sfu::udp {
namespace net = boost::asio;
using boost::system::error_code;
using net::ip::udp;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr std::uint8_t kVideoHeader = 0x47;
// Datagrams taken from the socket with one receive call: enough that the per-call cost and the
// router lock vanish behind the copies, few enough that a batch is decided in microseconds.
constexpr unsigned kBatch = 64;
// The most messages one sendmmsg accepts (the system's UIO_MAXIOV).
constexpr unsigned kCopiesPerSend = 1024;
// Datagrams handled back to back before the loop lets other tasks of its thread run: under
// saturation the non-blocking receive never has to wait, so the loop would never give way.
constexpr unsigned kBurstBeforeYield = 128;
// HelloAck and Pong, the only replies, are 5 and 13 bytes.
constexpr std::size_t kReplyBytes = 16;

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

// Straight from the system's form, without building address objects per datagram.
SocketAddress to_address(const udp::endpoint& ep) {
    SocketAddress a;
    if (ep.data()->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ep.data());
        std::memcpy(a.ip.data(), &in->sin_addr, 4);
        a.port = ntohs(in->sin_port);
        return a;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ep.data());
    a.v6 = true;
    std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
    a.port = ntohs(in6->sin6_port);
    a.scope_id = in6->sin6_scope_id;
    a.flow_info = in6->sin6_flowinfo;
    return a;
}

void assign(udp::endpoint& ep, const SocketAddress& a) {
    if (!a.v6) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(a.port);
        std::memcpy(&in.sin_addr, a.ip.data(), 4);
        std::memcpy(ep.data(), &in, sizeof in);
        return;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(a.port);
    in6.sin6_flowinfo = a.flow_info;
    std::memcpy(&in6.sin6_addr, a.ip.data(), 16);
    in6.sin6_scope_id = a.scope_id;
    std::memcpy(ep.data(), &in6, sizeof in6);
}

std::string describe(const udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// ICMP errors that a UDP socket reports for an earlier send (a client that went away); they
// say nothing about the socket itself.
bool is_connection_reset(int err) { return err == ECONNRESET || err == ECONNREFUSED; }

enum class Source : std::uint8_t { socket, stats, sweep };
constexpr std::array<std::array<Source, 3>, 6> kPollOrders{{
    {Source::socket, Source::stats, Source::sweep},
    {Source::socket, Source::sweep, Source::stats},
    {Source::stats, Source::socket, Source::sweep},
    {Source::stats, Source::sweep, Source::socket},
    {Source::sweep, Source::socket, Source::stats},
    {Source::sweep, Source::stats, Source::socket},
}};

// What one receive call brought: datagrams, nothing, an ICMP report to pass over, or the error
// that ends the loop.
struct Received {
    unsigned count = 0;
    bool reset = false;
    error_code error;
};

struct Loop {
    Loop(udp::socket s, std::shared_ptr<SharedRouter> r, RemovalSender q, const net::any_io_executor& executor)
        : socket(std::move(s)), router(std::move(r)), removals(std::move(q)), waker(executor) {
        for (unsigned i = 0; i < kBatch; ++i) {
            auto& h = incoming[i].msg_hdr;
            incoming_iov[i] = {buffer(i), kReceiveBufferBytes};
            h.msg_iov = &incoming_iov[i];
            h.msg_iovlen = 1;
            h.msg_name = sources[i].data();
        }
        for (auto& m : outgoing) m.msg_hdr.msg_iovlen = 1;
    }

    udp::socket socket;
    std::shared_ptr<SharedRouter> router;
    RemovalSender removals;
    std::shared_ptr<spdlog::logger> log = udp_logger();

    // All storage of the datagram path is taken once here, so that the path itself allocates
    // only for a reply and when the target list grows.
    std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(kBatch * kReceiveBufferBytes);
    std::array<mmsghdr, kBatch> incoming{};
    std::array<iovec, kBatch> incoming_iov{};
    std::array<udp::endpoint, kBatch> sources{};
    std::array<Inbound, kBatch> inbound{};
    std::array<Decision, kBatch> decisions{};
    std::vector<SocketAddress> targets;
    // What each datagram of the batch sends: its received bytes, or the reply to its source.
    std::array<iovec, kBatch> payloads{};
    std::array<std::array<std::uint8_t, kReplyBytes>, kBatch> replies{};
    // The copies waiting for the next sendmmsg, in the order they must leave.
    struct Copy {
        std::uint16_t datagram;
        bool reply;
    };
    std::vector<mmsghdr> outgoing = std::vector<mmsghdr>(kCopiesPerSend);
    std::vector<udp::endpoint> destinations = std::vector<udp::endpoint>(kCopiesPerSend);
    std::vector<Copy> copies = std::vector<Copy>(kCopiesPerSend);
    std::size_t pending = 0;

    std::uint64_t video_dropped = 0;
    RouterStats last_stats;
    std::uint64_t last_video_dropped = 0;

    // Waiting for a datagram waits on the socket alone; a timer that is re-armed only when the
    // next tick moves interrupts that wait when a tick falls due. Arming a timer and cancelling
    // it again on every idle moment would cost more than the waiting itself under steady load.
    net::steady_timer waker;
    std::optional<std::chrono::steady_clock::time_point> waker_armed_for;
    bool idle = false;
    bool finished = false;

    std::uint8_t* buffer(std::size_t i) { return buffers.data() + i * kReceiveBufferBytes; }

    // Takes what the socket holds, up to a batch, without waiting.
    Received receive() {
        for (unsigned i = 0; i < kBatch; ++i) incoming[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sources[i].capacity());
        for (;;) {
            const int n = ::recvmmsg(socket.native_handle(), incoming.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n >= 0) return {static_cast<unsigned>(n), false, {}};
            const int err = errno;
            if (err == EINTR) continue;
            if (would_block(err)) return {0, false, {}};
            if (is_connection_reset(err)) return {0, true, {}};
            return {0, false, {err, boost::system::system_category()}};
        }
    }

    // Every datagram of the batch is decided in arrival order under one router lock; then
    // their copies and replies leave in that same order, in as few sendmmsg calls as fit.
    net::awaitable<void> handle_batch(unsigned count) {
        // A datagram longer than the buffer arrives cut to it and is refused as too large.
        for (unsigned i = 0; i < count; ++i) inbound[i] = {Bytes{buffer(i), incoming[i].msg_len}, to_address(sources[i])};
        targets.clear();
        router->decide_all(std::span{inbound.data(), count}, std::span{decisions.data(), count}, targets);

        for (unsigned i = 0; i < count; ++i) {
            const Decision& d = decisions[i];
            if (std::holds_alternative<Forward>(d.outcome)) {
                payloads[i] = {buffer(i), incoming[i].msg_len};
                for (std::uint32_t t = d.first_target; t < d.first_target + d.target_count; ++t) {
                    if (pending == kCopiesPerSend) co_await send_pending();
                    assign(destinations[pending], targets[t]);
                    queue(i, false);
                }
                continue;
            }
            if (const auto* reply = std::get_if<Reply>(&d.outcome)) {
                const auto bytes = reply->packet.encode();
                assert(bytes.size() <= kReplyBytes);  // only the hello answer and the pong are replies
                std::copy(bytes.begin(), bytes.end(), replies[i].begin());
                payloads[i] = {replies[i].data(), bytes.size()};
                if (pending == kCopiesPerSend) co_await send_pending();
                destinations[pending] = sources[i];
                queue(i, true);
            } else if (const auto* drop = std::get_if<Drop>(&d.outcome)) {
                if (log->should_log(spdlog::level::trace))
                    log->trace("Datagramm verworfen from={} reason={}", describe(sources[i]), to_string(drop->reason));
            }
        }
        if (pending > 0) co_await send_pending();
    }

    void queue(unsigned datagram, bool reply) {
        auto& h = outgoing[pending].msg_hdr;
        h.msg_name = destinations[pending].data();
        h.msg_namelen = static_cast<socklen_t>(destinations[pending].size());
        h.msg_iov = &payloads[datagram];
        copies[pending] = {static_cast<std::uint16_t>(datagram), reply};
        ++pending;
    }

    net::awaitable<void> send_pending() {
        std::size_t next = 0;
        while (next < pending) {
            const int sent = ::sendmmsg(socket.native_handle(), outgoing.data() + next,
                                        static_cast<unsigned>(pending - next), MSG_DONTWAIT);
            if (sent > 0) {
                next += static_cast<std::size_t>(sent);
                continue;
            }
            const int err = errno;
            if (err == EINTR) continue;
            const Copy copy = copies[next];
            error_code ec{err, boost::system::system_category()};
            if (would_block(err)) {
                // A late video frame is worthless and the next keyframe repairs the loss, while
                // a lost audio frame, reply or keyframe request is heard or seen by everyone.
                if (!copy.reply && buffer(copy.datagram)[0] == kVideoHeader) {
                    ++video_dropped;
                    ++next;
                    continue;
                }
                std::tie(ec) = co_await socket.async_wait(udp::socket::wait_write, kAsTuple);
                if (!ec) continue;  // the socket can take it now: offer it again
            }
            if (copy.reply)
                log->debug("Antwort fehlgeschlagen from={} error={}", describe(destinations[next]), ec.message());
            else
                log->debug("Weiterleiten fehlgeschlagen addr={} error={}", describe(destinations[next]), ec.message());
            ++next;
        }
        pending = 0;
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

// Makes sure the idle loop is woken at `deadline`. The handler keeps the loop alive, so the
// loop's frame may end while a wake-up is still pending.
void arm_waker(const std::shared_ptr<Loop>& loop, std::chrono::steady_clock::time_point deadline) {
    if (loop->waker_armed_for == deadline) return;
    loop->waker_armed_for = deadline;
    loop->waker.expires_at(deadline);
    loop->waker.async_wait([loop, deadline](const error_code& ec) {
        if (ec || loop->finished || loop->waker_armed_for != deadline) return;
        loop->waker_armed_for.reset();
        if (loop->idle) loop->socket.cancel();  // ends the wait for readability, nothing else
    });
}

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
    const auto executor = co_await net::this_coro::executor;
    auto shared = std::make_shared<Loop>(std::move(socket), std::move(router), std::move(removals), executor);
    Loop& loop = *shared;
    struct Finish {  // whichever way the loop ends, a pending wake-up must not touch the socket
        Loop& loop;
        ~Finish() {
            loop.finished = true;
            loop.waker.cancel();
        }
    } finish{loop};

    error_code ec;
    // Sends are tried without waiting so that a full send buffer costs video copies, not time.
    loop.socket.non_blocking(true, ec);
    if (ec) co_return ec;

    const auto cancelled = co_await net::this_coro::cancellation_state;
    std::minstd_rand random{std::random_device{}()};
    auto next_sweep = std::chrono::steady_clock::now();  // both timers fire once at start
    auto next_stats = next_sweep;
    unsigned burst = 0;

    for (;;) {
        if (cancelled.cancelled() != net::cancellation_type::none) co_return net::error::operation_aborted;
        if (burst >= kBurstBeforeYield) {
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
                const auto received = loop.receive();
                if (received.error) co_return received.error;
                if (received.count == 0 && !received.reset) continue;
                handled = true;
                burst += received.count;
                if (received.count > 0) co_await loop.handle_batch(received.count);
            }
            if (handled) break;
        }
        if (handled) continue;

        burst = 0;
        arm_waker(shared, std::min(next_sweep, next_stats));
        loop.idle = true;
        co_await loop.socket.async_wait(udp::socket::wait_read, kAsTuple);
        loop.idle = false;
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
