// Load generator for the voice forwarding unit: R rooms of P participants on loopback, each
// sending audio at 50 datagrams per second, one screen share per room watched by three, first
// paced to measure the latency the relay adds, then as fast as possible to measure datagram
// copies forwarded per second. The same load runs through a bare relay of our own that only
// looks up a fan-out by source address, as the ceiling for the unit's protocol work, and
// through the whole server: every participant a member who joins its voice channel over the
// gateway, presents the ticket from its `ready`, and asks for the screen share there too.
//
//   sfu_load [rooms=50] [participants=5] [seconds per phase=2]

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <ctime>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/src/join.hpp"
#include "core/src/json/base64.hpp"
#include "server/src/gateway/upgrade.hpp"
#include "server/src/lib.hpp"
#include "server/src/net/http_server.hpp"
#include "server/src/net/runtime.hpp"
#include "server/src/state.hpp"
#include "sfu/src/udp.hpp"

namespace {

namespace net = boost::asio;
using namespace corvane::sfu;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kAudioPayload = 160;   // one 20 ms Opus frame at about 64 kbit/s
constexpr std::size_t kVideoPayload = 1100;  // a full video packet below the datagram limit
constexpr int kAudioPerSecond = 50;
constexpr int kVideoPerSecond = 50;
constexpr int kWatchers = 3;
constexpr std::uint64_t kMaxDatagramsPerPhase = 50'000'000;
constexpr int kRounds = 3;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::uint64_t key_of(const sockaddr_in& a) { return std::uint64_t{a.sin_addr.s_addr} << 16 | a.sin_port; }

int open_loopback_socket(sockaddr_in& bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) std::abort();
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return fd;
}

struct Client {
    int fd = -1;
    sockaddr_in addr{};
    int room = 0;
    int seat = 0;  // seat 0 shares its screen, seats 1..kWatchers watch it
    ParticipantId id = 0;
    std::vector<std::uint8_t> audio;
    std::vector<std::uint8_t> video;
    bool shares_screen() const { return seat == 0; }
};

// Timestamps ride in the first payload bytes, which the relay never reads.
constexpr std::size_t kAudioStamp = 12;
constexpr std::size_t kVideoStamp = 19;

void stamp(std::vector<std::uint8_t>& datagram, std::size_t at) {
    const std::uint64_t t = now_ns();
    std::memcpy(datagram.data() + at, &t, sizeof t);
}

void build_datagrams(Client& c) {
    static const std::vector<std::uint8_t> audio_payload(kAudioPayload, 0x11);
    static const std::vector<std::uint8_t> video_payload(kVideoPayload, 0x22);
    c.audio = SfuPacket{Audio{c.id, 0, 0, 0, audio_payload}}.encode();
    c.video = SfuPacket{Video{c.id, 1, 0, 0, 0, 0, 0, video_payload}}.encode();
}

// --- the two relays -------------------------------------------------------------------------

class Relay {
public:
    virtual ~Relay() = default;
    virtual const char* name() const = 0;
    virtual sockaddr_in address() const = 0;
    virtual std::uint64_t forwarded() const = 0;  // copies the relay decided to send
    virtual std::thread& thread() = 0;             // the one thread that relays

    // CPU time of the relaying thread: less disturbed by neighbours than wall-clock rates.
    double cpu_seconds() {
        clockid_t clock;
        pthread_getcpuclockid(thread().native_handle(), &clock);
        timespec ts{};
        clock_gettime(clock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

class UnitRelay : public Relay {
public:
    explicit UnitRelay(std::vector<Client>& clients) {
        auto socket = udp::bind_socket(io_.get_executor(), {net::ip::address_v4::loopback(), 0});
        if (!socket) std::abort();
        auto [sender, receiver] = make_removal_queue();
        receiver_.emplace(std::move(receiver));
        unit_ = udp::ForwardingUnit::start(std::move(socket.value()), router_, std::move(sender));
        thread_ = std::thread([this] { io_.run(); });
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address_.sin_port = htons(unit_->local_endpoint().port());

        for (auto& c : clients) {
            auto admission = router_->add_participant(static_cast<RoomId>(c.room + 1), static_cast<UserId>(c.fd));
            c.id = admission.participant;
            const auto hello = SfuPacket{Hello{admission.ticket}}.encode();
            ::sendto(c.fd, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
            std::uint8_t ack[64];
            timeval tv{2, 0};
            ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::recv(c.fd, ack, sizeof ack, 0) != 5 || ack[0] != 0x42) {
                std::fprintf(stderr, "no HelloAck\n");
                std::exit(1);
            }
        }
        for (auto& c : clients) {
            build_datagrams(c);
            if (c.shares_screen()) router_->set_streams(c.id, std::vector<std::uint8_t>{1});
        }
        for (auto& c : clients) {
            if (c.seat < 1 || c.seat > kWatchers) continue;
            const auto& sharer = clients[static_cast<std::size_t>(&c - clients.data() - c.seat)];
            const std::vector<WatchedStream> watch{{sharer.id, 1}};
            router_->set_watching(c.id, watch);
        }
    }
    ~UnitRelay() override {
        unit_->stop();
        while (unit_->running()) std::this_thread::sleep_for(1ms);
        work_.reset();
        io_.stop();
        thread_.join();
    }
    const char* name() const override { return "unit"; }
    sockaddr_in address() const override { return address_; }
    std::uint64_t forwarded() const override { return router_->stats().forwarded; }
    std::thread& thread() override { return thread_; }

private:
    net::io_context io_{1};
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
    std::shared_ptr<SharedRouter> router_ = std::make_shared<SharedRouter>();
    std::optional<RemovalReceiver> receiver_;
    std::unique_ptr<udp::ForwardingUnit> unit_;
    std::thread thread_;
    sockaddr_in address_{};
};

// The unit behind the whole server: members join over the gateway and are admitted with the
// tickets their `ready` carried; the screen share and the watching go through the gateway too.
class GatewayRelay : public Relay {
public:
    explicit GatewayRelay(std::vector<Client>& clients) {
        namespace server = corvane::server;
        server::AppState::Init init;
        init.next_id = 1000;
        init.community = corvane::core::Community::seeded("Last", corvane::core::JoinPolicy::open, {1, 2, 3, 4, 5});
        init.config.gateway.heartbeat_interval_ms = 600'000;  // no heartbeats needed while measuring
        state_ = server::AppState::create(std::move(init));
        auto& state = *state_;

        std::vector<corvane::core::UserId> users;
        std::vector<std::string> tokens;
        {
            std::scoped_lock lock{state.community_mutex};
            std::vector<corvane::core::Event> channels;
            for (const auto& c : clients) {
                if (c.seat == 0) {
                    channels.push_back(corvane::core::ChannelCreated{channel_of(c), 3, fmt::format("raum-{}", c.room),
                                                                     corvane::core::ChannelKind::voice, {}});
                }
            }
            state.commit(std::move(channels));
            for (std::size_t i = 0; i < clients.size(); ++i) {
                users.push_back(state.draw_id());
                corvane::core::Profile profile;
                profile.username = fmt::format("mitglied{}", i);
                if (state.community.server.owner == 0) state.community.server.owner = users.back();
                state.commit(corvane::core::actions::join_events(state.community, users.back(), profile));
            }
        }
        {
            std::scoped_lock lock{state.data_mutex};
            for (std::size_t i = 0; i < clients.size(); ++i) {
                tokens.push_back(fmt::format("last-token-{}", i));
                state.data.sessions[server::sha256(tokens.back())] = server::Session{state.draw_id(), users[i], 0};
            }
        }
        auto bound = server::net::HttpServer::bind(server_runtime_, {net::ip::address_v4::loopback(), 0}, state_,
                                                   server::app_router());
        if (!bound) std::abort();
        http_ = std::move(bound.value());
        server::gateway::install(*http_);
        http_->start();
        server_runtime_.start();

        auto socket = udp::bind_socket(io_.get_executor(), {net::ip::address_v4::loopback(), 0});
        if (!socket) std::abort();
        auto [sender, receiver] = make_removal_queue();
        receiver_.emplace(std::move(receiver));
        unit_ = udp::ForwardingUnit::start(std::move(socket.value()), router_, std::move(sender));
        thread_ = std::thread([this] { io_.run(); });
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address_.sin_port = htons(unit_->local_endpoint().port());
        state.set_sfu(server::SfuLink{fmt::format("127.0.0.1:{}", unit_->local_endpoint().port()), router_});

        const auto port = http_->local_endpoint().port();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto& c = clients[i];
            auto& ws = *sockets_.emplace_back(std::make_unique<Ws>(client_io_));
            ws.next_layer().connect({net::ip::address_v4::loopback(), port});
            ws.handshake("127.0.0.1", "/gateway");
            read(ws);  // hello
            send(ws, fmt::format(R"({{"op":"identify","d":{{"protocol_version":1,"token":"{}","intents":0}}}})",
                                 tokens[i]));
            read(ws);  // ready
            send(ws, fmt::format(R"({{"op":"join_voice","d":{{"channel":{}}}}})", channel_of(c)));
            std::string ready;
            do ready = read(ws);
            while (ready.find(R"("kind":"ready")") == std::string::npos);
            c.id = static_cast<ParticipantId>(std::stoul(ready.substr(ready.find(R"("participant":)") + 14)));
            const auto at = ready.find(R"("ticket":")") + 10;
            std::vector<std::uint8_t> bytes;
            std::string error;
            if (!corvane::json::decode_base64(ready.substr(at, ready.find('"', at) - at), bytes, error) ||
                bytes.size() != kTicketBytes) {
                std::fprintf(stderr, "no ticket in %s\n", ready.c_str());
                std::exit(1);
            }
            Ticket ticket{};
            std::copy(bytes.begin(), bytes.end(), ticket.begin());
            const auto hello = SfuPacket{Hello{ticket}}.encode();
            ::sendto(c.fd, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
            std::uint8_t ack[64];
            timeval tv{2, 0};
            ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::recv(c.fd, ack, sizeof ack, 0) != 5 || ack[0] != 0x42) {
                std::fprintf(stderr, "no HelloAck\n");
                std::exit(1);
            }
            build_datagrams(c);
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const auto& c = clients[i];
            if (c.shares_screen()) send(*sockets_[i], R"({"op":"update_voice_state","d":{"self_stream":true}})");
            if (c.seat >= 1 && c.seat <= kWatchers) {
                send(*sockets_[i], fmt::format(R"({{"op":"watch_video","d":{{"user":{},"source":"screen","watching":true}}}})",
                                               users[i - static_cast<std::size_t>(c.seat)]));
            }
        }
        // The gateway applies them on its own threads; wait until the unit has them all.
        const auto deadline = Clock::now() + 10s;
        while (!settled(clients)) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "screen shares not set up through the gateway\n");
                std::exit(1);
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~GatewayRelay() override {
        for (auto& ws : sockets_) {
            boost::system::error_code ignored;
            ws->next_layer().close(ignored);
        }
        unit_->stop();
        while (unit_->running()) std::this_thread::sleep_for(1ms);
        work_.reset();
        io_.stop();
        thread_.join();
        server_runtime_.stop();
        server_runtime_.join();
    }
    const char* name() const override { return "gateway"; }
    sockaddr_in address() const override { return address_; }
    std::uint64_t forwarded() const override { return router_->stats().forwarded; }
    std::thread& thread() override { return thread_; }

private:
    using Ws = boost::beast::websocket::stream<net::ip::tcp::socket>;
    static corvane::core::ChannelId channel_of(const Client& c) { return 10'000 + static_cast<corvane::core::ChannelId>(c.room); }
    static void send(Ws& ws, const std::string& text) { ws.write(net::buffer(text)); }
    static std::string read(Ws& ws) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        return boost::beast::buffers_to_string(buffer.data());
    }
    bool settled(const std::vector<Client>& clients) const {
        return router_->inspect([&](const SfuRouter& r) {
            for (const auto& c : clients) {
                const auto* p = r.participant(c.id);
                if (!p) return false;
                if (c.shares_screen() && p->video_streams != 0x02) return false;
                if (c.seat >= 1 && c.seat <= kWatchers && p->watching.empty()) return false;
            }
            return true;
        });
    }

    std::shared_ptr<corvane::server::AppState> state_;
    corvane::server::net::Runtime server_runtime_{2};
    std::shared_ptr<corvane::server::net::HttpServer> http_;
    net::io_context client_io_{1};
    std::vector<std::unique_ptr<Ws>> sockets_;
    net::io_context io_{1};
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
    std::shared_ptr<SharedRouter> router_ = std::make_shared<SharedRouter>();
    std::optional<RemovalReceiver> receiver_;
    std::unique_ptr<udp::ForwardingUnit> unit_;
    std::thread thread_;
    sockaddr_in address_{};
};

// Receives and sends to a fixed fan-out per source address: the I/O the unit cannot avoid.
class CeilingRelay : public Relay {
public:
    explicit CeilingRelay(std::vector<Client>& clients, int participants) {
        fd_ = open_loopback_socket(address_);
        timeval tv{0, 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto& c = clients[i];
            build_datagrams(c);
            auto& fan = fanout_[key_of(c.addr)];
            const std::size_t first = i - static_cast<std::size_t>(c.seat);
            for (int s = 0; s < participants; ++s) {
                const auto& other = clients[first + static_cast<std::size_t>(s)];
                if (s == c.seat) continue;
                fan.audio.push_back(other.addr);
                if (c.shares_screen() && s >= 1 && s <= kWatchers) fan.video.push_back(other.addr);
            }
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~CeilingRelay() override {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    const char* name() const override { return "ceiling"; }
    sockaddr_in address() const override { return address_; }
    std::uint64_t forwarded() const override { return forwarded_.load(std::memory_order_relaxed); }
    std::thread& thread() override { return thread_; }

private:
    struct Fanout {
        std::vector<sockaddr_in> audio;
        std::vector<sockaddr_in> video;
    };
    void serve() {
        std::uint8_t buffer[kReceiveBufferBytes];
        while (!stop_.load(std::memory_order_relaxed)) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            auto it = fanout_.find(key_of(from));
            if (it == fanout_.end()) continue;
            const auto& targets = buffer[0] == 0x47 ? it->second.video : it->second.audio;
            for (const auto& to : targets)
                ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            forwarded_.fetch_add(targets.size(), std::memory_order_relaxed);
        }
    }
    int fd_ = -1;
    sockaddr_in address_{};
    std::unordered_map<std::uint64_t, Fanout> fanout_;
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- receivers ------------------------------------------------------------------------------

struct Receivers {
    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    std::atomic<bool> sampling{false};
    std::atomic<std::uint64_t> received{0};
    std::vector<std::vector<std::uint32_t>> latencies_us;  // one per thread
    std::vector<std::thread> threads;

    Receivers(const std::vector<Client>& clients, int thread_count) : latencies_us(static_cast<std::size_t>(thread_count)) {
        for (int t = 0; t < thread_count; ++t) {
            std::vector<int> fds;
            for (std::size_t i = static_cast<std::size_t>(t); i < clients.size(); i += static_cast<std::size_t>(thread_count))
                fds.push_back(clients[i].fd);
            threads.emplace_back([this, fds, t] { run(fds, latencies_us[static_cast<std::size_t>(t)]); });
        }
    }
    ~Receivers() {
        stop = true;
        for (auto& t : threads) t.join();
    }
    void run(const std::vector<int>& fds, std::vector<std::uint32_t>& samples) {
        const int ep = ::epoll_create1(0);
        for (int fd : fds) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        std::vector<epoll_event> events(fds.size());
        std::uint8_t buffer[2048];
        while (!stop.load(std::memory_order_relaxed)) {
            const int ready = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
            std::uint64_t got = 0;
            for (int i = 0; i < ready; ++i) {
                for (;;) {
                    const auto n = ::recv(events[static_cast<std::size_t>(i)].data.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n <= 0) break;
                    ++got;
                    if (sampling.load(std::memory_order_relaxed)) {
                        const std::size_t at = buffer[0] == 0x47 ? kVideoStamp : kAudioStamp;
                        if (static_cast<std::size_t>(n) < at + 8) continue;
                        std::uint64_t sent;
                        std::memcpy(&sent, buffer + at, sizeof sent);
                        samples.push_back(static_cast<std::uint32_t>((now_ns() - sent) / 1000));
                    }
                }
            }
            if (counting.load(std::memory_order_relaxed)) received.fetch_add(got, std::memory_order_relaxed);
        }
        ::close(ep);
    }
    std::vector<std::uint32_t> take_latencies() {
        std::vector<std::uint32_t> all;
        for (auto& v : latencies_us) {
            all.insert(all.end(), v.begin(), v.end());
            v.clear();
        }
        return all;
    }
};

// --- phases ---------------------------------------------------------------------------------

struct PhaseResult {
    double sent_per_s = 0;
    double forwarded_per_s = 0;
    double received_per_s = 0;
    double p50_us = 0;
    double p99_us = 0;
    double cpu_ns_per_copy = 0;
};

void send_to(const Client& c, const std::vector<std::uint8_t>& datagram, const sockaddr_in& relay) {
    ::sendto(c.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
}

// Sends the datagrams of clients [first, last): each one's audio frame, and the screen share's packet.
std::uint64_t send_slice(std::vector<Client>& clients, std::size_t first, std::size_t last, const sockaddr_in& relay,
                         bool stamped) {
    std::uint64_t sent = 0;
    for (std::size_t i = first; i < last; ++i) {
        auto& c = clients[i];
        if (stamped) stamp(c.audio, kAudioStamp);
        send_to(c, c.audio, relay);
        ++sent;
        if (c.shares_screen()) {
            if (stamped) stamp(c.video, kVideoStamp);
            send_to(c, c.video, relay);
            ++sent;
        }
    }
    return sent;
}

// Paced, the clients of one 20 ms round are spread over it in slices a millisecond apart, as
// real clients are not synchronised; saturated, rounds follow each other without pause.
PhaseResult run_phase(Relay& relay, std::vector<Client>& clients, Receivers& receivers, bool paced,
                      std::chrono::seconds length) {
    const auto to = relay.address();
    static_assert(kAudioPerSecond == kVideoPerSecond, "one round carries one datagram of each");
    const auto period = std::chrono::nanoseconds(1s) / kAudioPerSecond;
    const std::size_t slices = paced ? 20 : 1;
    const auto slice_gap = period / static_cast<long>(slices);

    // Warm up so sockets, caches and maps are settled before measuring.
    for (int i = 0; i < 5; ++i) send_slice(clients, 0, clients.size(), to, false);
    std::this_thread::sleep_for(200ms);
    receivers.take_latencies();

    receivers.received = 0;
    receivers.sampling = paced;
    receivers.counting = true;
    const auto forwarded_before = relay.forwarded();
    const double cpu_before = relay.cpu_seconds();
    const auto start = Clock::now();
    const auto end = start + length;
    std::uint64_t sent = 0;
    auto next = start;
    while (Clock::now() < end && sent < kMaxDatagramsPerPhase) {
        for (std::size_t k = 0; k < slices; ++k) {
            sent += send_slice(clients, clients.size() * k / slices, clients.size() * (k + 1) / slices, to, paced);
            if (paced) {
                next += slice_gap;
                std::this_thread::sleep_until(next);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto forwarded = relay.forwarded() - forwarded_before;
    const double cpu = relay.cpu_seconds() - cpu_before;
    std::this_thread::sleep_for(20ms);  // copies in flight at the end still belong to the phase
    receivers.counting = false;
    receivers.sampling = false;
    std::this_thread::sleep_for(300ms);  // let the relay's backlog drain before the next phase

    PhaseResult r;
    r.sent_per_s = static_cast<double>(sent) / seconds;
    r.forwarded_per_s = static_cast<double>(forwarded) / seconds;
    r.received_per_s = static_cast<double>(receivers.received.load()) / seconds;
    if (forwarded > 0) r.cpu_ns_per_copy = cpu * 1e9 / static_cast<double>(forwarded);
    auto lat = receivers.take_latencies();
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        r.p50_us = lat[lat.size() / 2];
        r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return r;
}

void print(const char* phase, const char* relay, const PhaseResult& r, bool with_latency) {
    std::printf("%-11s %-8s %10.0f %13.0f %13.0f %11.0f", phase, relay, r.sent_per_s, r.forwarded_per_s,
                r.received_per_s, r.cpu_ns_per_copy);
    if (with_latency)
        std::printf(" %9.0f %9.0f\n", r.p50_us, r.p99_us);
    else
        std::printf(" %9s %9s\n", "-", "-");
}

// One relay with its own clients and receivers, kept up across all phases.
struct Bench {
    std::vector<Client> clients;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<Receivers> receivers;

    template <class MakeRelay>
    Bench(int rooms, int participants, MakeRelay make_relay) {
        for (int r = 0; r < rooms; ++r)
            for (int s = 0; s < participants; ++s) {
                Client c;
                c.fd = open_loopback_socket(c.addr);
                c.room = r;
                c.seat = s;
                clients.push_back(std::move(c));
            }
        relay = make_relay(clients);
        receivers = std::make_unique<Receivers>(clients, 2);
    }
    ~Bench() {
        receivers.reset();
        relay.reset();
        for (auto& c : clients) ::close(c.fd);
    }
    PhaseResult run(bool paced, std::chrono::seconds length) { return run_phase(*relay, clients, *receivers, paced, length); }
};

}  // namespace

int main(int argc, char** argv) {
    const int rooms = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int participants = argc > 2 ? std::max(kWatchers + 1, std::atoi(argv[2])) : 5;
    const auto length = std::chrono::seconds(argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 30) : 2);
    spdlog::set_level(spdlog::level::warn);

    std::printf("%d rooms x %d participants on 127.0.0.1; audio %zu B at %d/s each to the room, one screen share\n"
                "per room (%zu B at %d/s) to %d watchers; %lld s per phase\n\n",
                rooms, participants, kAudioPayload + 12, kAudioPerSecond, kVideoPayload + 19, kVideoPerSecond,
                kWatchers, static_cast<long long>(length.count()));
    std::printf("%-11s %-8s %10s %13s %13s %11s %9s %9s\n", "phase", "relay", "sent/s", "forwarded/s",
                "received/s", "cpu ns/copy", "p50 us", "p99 us");

    Bench unit{rooms, participants, [](std::vector<Client>& c) { return std::make_unique<UnitRelay>(c); }};
    Bench gateway{rooms, participants, [](std::vector<Client>& c) { return std::make_unique<GatewayRelay>(c); }};
    Bench ceiling{rooms, participants,
                  [participants](std::vector<Client>& c) { return std::make_unique<CeilingRelay>(c, participants); }};
    // The machine is shared: the relays take turns, and each figure is the relay's best round
    // (lowest p50 paced, most copies forwarded saturated), so a neighbour's burst hurts neither.
    struct Best {
        PhaseResult paced{.p50_us = 1e18};
        PhaseResult saturated;
        double cpu = 1e18;
    };
    Best best_unit;
    Best best_gateway;
    Best best_ceiling;
    const std::pair<Bench*, Best*> relays[] = {{&unit, &best_unit}, {&gateway, &best_gateway}, {&ceiling, &best_ceiling}};
    for (int round = 0; round < kRounds; ++round) {
        for (auto [bench, best] : relays) {
            const auto r = bench->run(true, length);
            print("paced", bench->relay->name(), r, true);
            if (r.p50_us < best->paced.p50_us) best->paced = r;
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        for (auto [bench, best] : relays) {
            const auto r = bench->run(false, length);
            print("saturation", bench->relay->name(), r, false);
            if (r.forwarded_per_s > best->saturated.forwarded_per_s) best->saturated = r;
            best->cpu = std::min(best->cpu, r.cpu_ns_per_copy);
        }
    }
    std::printf("\nadded latency, paced: unit p50 %.0f us p99 %.0f us; through the gateway p50 %.0f us p99 %.0f us; "
                "ceiling p50 %.0f us p99 %.0f us\n",
                best_unit.paced.p50_us, best_unit.paced.p99_us, best_gateway.paced.p50_us, best_gateway.paced.p99_us,
                best_ceiling.paced.p50_us, best_ceiling.paced.p99_us);
    std::printf("forwarded/s, paced: unit %.0f, through the gateway %.0f\n", best_unit.paced.forwarded_per_s,
                best_gateway.paced.forwarded_per_s);
    std::printf("saturation: unit %.0f, through the gateway %.0f, ceiling %.0f copies forwarded/s; unit / ceiling %.0f %% "
                "(copies received: %.0f %%)\n",
                best_unit.saturated.forwarded_per_s, best_gateway.saturated.forwarded_per_s,
                best_ceiling.saturated.forwarded_per_s,
                100.0 * best_unit.saturated.forwarded_per_s / best_ceiling.saturated.forwarded_per_s,
                100.0 * best_unit.saturated.received_per_s / best_ceiling.saturated.received_per_s);
    std::printf("relay thread CPU per copy at saturation: unit %.0f ns, through the gateway %.0f ns, ceiling %.0f ns; "
                "unit / ceiling %.0f %% of the ceiling's rate per CPU second\n",
                best_unit.cpu, best_gateway.cpu, best_ceiling.cpu, 100.0 * best_ceiling.cpu / best_unit.cpu);
    return 0;
}
