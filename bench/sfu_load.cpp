// Load generator for the voice forwarding unit: R rooms of P participants on loopback, each
// sending audio at 50 datagrams per second, one screen share per room watched by three, first
// paced to measure the latency the relay adds, then as fast as possible to measure datagram
// copies forwarded per second, once with receivers that sleep until a copy arrives and once
// with receivers that spin on non-blocking receives. Sleeping receivers charge a wake-up to the
// relay for many copies; spinning ones do not, as when the receivers are other machines, so
// only then does the relay's own cost show.
//
// The same load runs through four relays, one after the other:
//   unit      the forwarding unit on its own loop and router
//   gateway   the unit behind the whole server: every participant a member who joins its voice
//             channel over the gateway, presents the ticket from its `ready`, and asks for the
//             screen share there too
//   bare-1    a bare relay that only looks up a fan-out by source address, one datagram at a
//             time (recvfrom, then sendto per target): the ceiling of per-datagram system calls
//   bare-mmsg the same lookup with one recvmmsg per batch and one sendmmsg for all copies of
//             the batch: the ceiling of batched system calls
//
//   sfu_load [rooms=50] [participants=5] [seconds per phase=2]
//
// Traffic stays on 127.0.0.1 and every phase is bounded in time and in datagrams sent.

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <ctime>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
#include "server/src/api/request_frame.hpp"
#include "server/src/app/lib.hpp"
#include "server/src/gateway/upgrade.hpp"
#include "server/src/net/http_server.hpp"
#include "server/src/net/runtime.hpp"
#include "server/src/state/app_state.hpp"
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
        auto bound = server::net::HttpServer::bind(server_runtime_, {net::ip::address_v4::loopback(), 0},
                                                   server::api::request_frame(state_, server::app_router()));
        if (!bound) std::abort();
        http_ = std::move(bound.value());
        server::gateway::install(*http_, state_);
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

// The fan-out per source address that the bare relays look up: the room's others for audio,
// the watchers for the screen share.
class FanoutTable {
public:
    FanoutTable(std::vector<Client>& clients, int participants) {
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
    }
    // The targets of a datagram from `from`, none for an unknown source.
    const std::vector<sockaddr_in>* targets(const sockaddr_in& from, const std::uint8_t* datagram) const {
        auto it = fanout_.find(key_of(from));
        if (it == fanout_.end()) return nullptr;
        return datagram[0] == 0x47 ? &it->second.video : &it->second.audio;
    }

private:
    struct Fanout {
        std::vector<sockaddr_in> audio;
        std::vector<sockaddr_in> video;
    };
    std::unordered_map<std::uint64_t, Fanout> fanout_;
};

class BareRelay : public Relay {
public:
    BareRelay(std::vector<Client>& clients, int participants) : table_(clients, participants) {
        fd_ = open_loopback_socket(address_);
        timeval tv{0, 100'000};  // so the relay notices the end of the run
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~BareRelay() override {
        halt();
        ::close(fd_);
    }
    sockaddr_in address() const override { return address_; }
    std::uint64_t forwarded() const override { return forwarded_.load(std::memory_order_relaxed); }
    std::thread& thread() override { return thread_; }

protected:
    // Every relay calls this in its own destructor: its thread uses the relay's members, which are
    // gone by the time this base destructor runs.
    void halt() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    int fd_ = -1;
    sockaddr_in address_{};
    FanoutTable table_;
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One datagram at a time: recvfrom, then one sendto per target.
class PlainRelay : public BareRelay {
public:
    PlainRelay(std::vector<Client>& clients, int participants) : BareRelay(clients, participants) {
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainRelay() override { halt(); }
    const char* name() const override { return "bare-1"; }

private:
    void serve() {
        std::uint8_t buffer[kReceiveBufferBytes];
        while (!stop_.load(std::memory_order_relaxed)) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const auto* targets = table_.targets(from, buffer);
            if (!targets) continue;
            for (const auto& to : *targets)
                ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            forwarded_.fetch_add(targets->size(), std::memory_order_relaxed);
        }
    }
};

// A batch at a time: one recvmmsg, then every copy of the batch in one sendmmsg.
class BatchedRelay : public BareRelay {
public:
    static constexpr unsigned kBatch = 64;

    BatchedRelay(std::vector<Client>& clients, int participants)
        : BareRelay(clients, participants),
          buffers_(kBatch * kReceiveBufferBytes),
          copies_(kBatch * static_cast<std::size_t>(participants)),
          copy_iov_(copies_.size()) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov_[i] = {buffers_.data() + i * kReceiveBufferBytes, kReceiveBufferBytes};
            received_[i].msg_hdr.msg_iov = &iov_[i];
            received_[i].msg_hdr.msg_iovlen = 1;
            received_[i].msg_hdr.msg_name = &from_[i];
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~BatchedRelay() override { halt(); }
    const char* name() const override { return "bare-mmsg"; }

private:
    void serve() {
        while (!stop_.load(std::memory_order_relaxed)) {
            for (auto& m : received_) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            const int got = ::recvmmsg(fd_, received_.data(), kBatch, MSG_WAITFORONE, nullptr);
            if (got <= 0) continue;
            std::size_t k = 0;
            for (int i = 0; i < got; ++i) {
                auto* datagram = buffers_.data() + static_cast<std::size_t>(i) * kReceiveBufferBytes;
                const auto* targets = table_.targets(from_[i], datagram);
                if (!targets) continue;
                for (const auto& to : *targets) {
                    copy_iov_[k] = {datagram, received_[i].msg_len};
                    auto& h = copies_[k].msg_hdr;
                    h = {};
                    h.msg_name = const_cast<sockaddr_in*>(&to);
                    h.msg_namelen = sizeof to;
                    h.msg_iov = &copy_iov_[k];
                    h.msg_iovlen = 1;
                    ++k;
                }
            }
            for (std::size_t off = 0; off < k;) {  // a call may take fewer than offered
                const int sent = ::sendmmsg(fd_, copies_.data() + off, static_cast<unsigned>(k - off), 0);
                off += sent > 0 ? static_cast<std::size_t>(sent) : 1;  // a failed copy is skipped
            }
            forwarded_.fetch_add(k, std::memory_order_relaxed);
        }
    }

    std::vector<std::uint8_t> buffers_;
    std::array<iovec, kBatch> iov_{};
    std::array<sockaddr_in, kBatch> from_{};
    std::array<mmsghdr, kBatch> received_{};
    std::vector<mmsghdr> copies_;
    std::vector<iovec> copy_iov_;
};

// --- receivers ------------------------------------------------------------------------------

enum class Receive : std::uint8_t { sleeping, spinning };

// The receiving clients of one phase. Sleeping receivers wait in epoll until a copy arrives,
// so every copy to an idle socket costs the relay a wake-up; spinning receivers call a
// non-blocking receive on each of their sockets in turn and are never woken, and their
// sockets belong to no epoll set, so a copy costs the relay only its own send.
struct Receivers {
    static constexpr int kThreads = 2;
    static constexpr unsigned kBatch = 16;

    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    std::atomic<bool> sampling{false};  // only stamped datagrams of the measured window
    std::atomic<std::uint64_t> received{0};
    std::vector<std::vector<std::uint32_t>> latencies_us;  // one per thread
    std::vector<std::thread> threads;

    Receivers(const std::vector<Client>& clients, Receive mode) : latencies_us(kThreads) {
        for (int t = 0; t < kThreads; ++t) {
            std::vector<int> fds;
            for (std::size_t i = static_cast<std::size_t>(t); i < clients.size(); i += kThreads) fds.push_back(clients[i].fd);
            auto& samples = latencies_us[static_cast<std::size_t>(t)];
            if (mode == Receive::spinning)
                threads.emplace_back([this, fds, &samples] { spin(fds, samples); });
            else
                threads.emplace_back([this, fds, &samples] { sleep(fds, samples); });
        }
    }
    ~Receivers() { finish(); }
    void finish() {
        stop = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    // After finish(): every latency sampled, in no order.
    std::vector<std::uint32_t> latencies() const {
        std::vector<std::uint32_t> all;
        for (const auto& v : latencies_us) all.insert(all.end(), v.begin(), v.end());
        return all;
    }

private:
    void record(const std::uint8_t* datagram, std::size_t n, std::vector<std::uint32_t>& samples) const {
        if (!sampling.load(std::memory_order_relaxed)) return;
        const std::size_t at = datagram[0] == 0x47 ? kVideoStamp : kAudioStamp;
        if (n < at + 8) return;
        std::uint64_t sent;
        std::memcpy(&sent, datagram + at, sizeof sent);
        samples.push_back(static_cast<std::uint32_t>((now_ns() - sent) / 1000));
    }

    void sleep(const std::vector<int>& fds, std::vector<std::uint32_t>& samples) {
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
                    record(buffer, static_cast<std::size_t>(n), samples);
                }
            }
            if (counting.load(std::memory_order_relaxed)) received.fetch_add(got, std::memory_order_relaxed);
        }
        ::close(ep);
    }

    void spin(const std::vector<int>& fds, std::vector<std::uint32_t>& samples) {
        std::vector<std::uint8_t> buffers(kBatch * 2048);
        std::array<iovec, kBatch> iov{};
        std::array<mmsghdr, kBatch> msgs{};
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {buffers.data() + i * 2048, 2048};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load(std::memory_order_relaxed)) {
            std::uint64_t got = 0;
            for (int fd : fds) {
                const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
                if (n <= 0) continue;
                got += static_cast<std::uint64_t>(n);
                for (int i = 0; i < n; ++i)
                    record(buffers.data() + static_cast<std::size_t>(i) * 2048, msgs[static_cast<std::size_t>(i)].msg_len, samples);
            }
            if (got && counting.load(std::memory_order_relaxed)) received.fetch_add(got, std::memory_order_relaxed);
        }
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
PhaseResult run_phase(Relay& relay, std::vector<Client>& clients, bool paced, Receive mode,
                      std::chrono::seconds length) {
    const auto to = relay.address();
    static_assert(kAudioPerSecond == kVideoPerSecond, "one round carries one datagram of each");
    const auto period = std::chrono::nanoseconds(1s) / kAudioPerSecond;
    const std::size_t slices = paced ? 20 : 1;
    const auto slice_gap = period / static_cast<long>(slices);

    Receivers receivers{clients, mode};
    // Warm up so sockets, caches and maps are settled before measuring.
    for (int i = 0; i < 5; ++i) send_slice(clients, 0, clients.size(), to, false);
    std::this_thread::sleep_for(200ms);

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
    receivers.finish();

    PhaseResult r;
    r.sent_per_s = static_cast<double>(sent) / seconds;
    r.forwarded_per_s = static_cast<double>(forwarded) / seconds;
    r.received_per_s = static_cast<double>(receivers.received.load()) / seconds;
    if (forwarded > 0) r.cpu_ns_per_copy = cpu * 1e9 / static_cast<double>(forwarded);
    auto lat = receivers.latencies();
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        r.p50_us = lat[lat.size() / 2];
        r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return r;
}

void print(const char* phase, const char* relay, const PhaseResult& r, bool with_latency) {
    std::printf("%-15s %-10s %10.0f %13.0f %13.0f %11.0f", phase, relay, r.sent_per_s, r.forwarded_per_s,
                r.received_per_s, r.cpu_ns_per_copy);
    if (with_latency)
        std::printf(" %9.0f %9.0f\n", r.p50_us, r.p99_us);
    else
        std::printf(" %9s %9s\n", "-", "-");
}

// One relay with its own clients, kept up across all phases.
struct Bench {
    std::vector<Client> clients;
    std::unique_ptr<Relay> relay;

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
    }
    ~Bench() {
        relay.reset();
        for (auto& c : clients) ::close(c.fd);
    }
    PhaseResult run(bool paced, Receive mode, std::chrono::seconds length) {
        return run_phase(*relay, clients, paced, mode, length);
    }
};

// Each figure is the relay's best round (lowest p50 and, apart, lowest p99 paced, most copies
// forwarded saturated, least CPU per copy), so that a neighbour's burst on the shared machine
// hurts none of them.
struct Best {
    PhaseResult paced{.p50_us = 1e18};
    double p99_us = 1e18;
    PhaseResult sleeping;
    PhaseResult spinning;
    double cpu_sleeping = 1e18;
    double cpu_spinning = 1e18;
};

}  // namespace

int main(int argc, char** argv) {
    const int rooms = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int participants = argc > 2 ? std::max(kWatchers + 1, std::atoi(argv[2])) : 5;
    const auto length = std::chrono::seconds(argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 30) : 2);
    spdlog::set_level(spdlog::level::warn);

    std::printf("%d rooms x %d participants on 127.0.0.1; audio %zu B at %d/s each to the room, one screen share\n"
                "per room (%zu B at %d/s) to %d watchers; %lld s per phase; %d receiver threads\n\n",
                rooms, participants, kAudioPayload + 12, kAudioPerSecond, kVideoPayload + 19, kVideoPerSecond,
                kWatchers, static_cast<long long>(length.count()), Receivers::kThreads);
    std::printf("%-15s %-10s %10s %13s %13s %11s %9s %9s\n", "phase", "relay", "sent/s", "forwarded/s",
                "received/s", "cpu ns/copy", "p50 us", "p99 us");

    Bench unit{rooms, participants, [](std::vector<Client>& c) { return std::make_unique<UnitRelay>(c); }};
    Bench gateway{rooms, participants, [](std::vector<Client>& c) { return std::make_unique<GatewayRelay>(c); }};
    Bench plain{rooms, participants,
                [participants](std::vector<Client>& c) { return std::make_unique<PlainRelay>(c, participants); }};
    Bench batched{rooms, participants,
                  [participants](std::vector<Client>& c) { return std::make_unique<BatchedRelay>(c, participants); }};
    Best best_unit;
    Best best_gateway;
    Best best_plain;
    Best best_batched;
    // The relays take turns, so a neighbour's load falls on all of them alike.
    const std::pair<Bench*, Best*> relays[] = {
        {&unit, &best_unit}, {&gateway, &best_gateway}, {&plain, &best_plain}, {&batched, &best_batched}};
    for (int round = 0; round < kRounds; ++round) {
        for (auto [bench, best] : relays) {
            const auto r = bench->run(true, Receive::sleeping, length);
            print("paced", bench->relay->name(), r, true);
            if (r.p50_us < best->paced.p50_us) best->paced = r;
            best->p99_us = std::min(best->p99_us, r.p99_us);
        }
    }
    for (const Receive mode : {Receive::sleeping, Receive::spinning}) {
        const bool spinning = mode == Receive::spinning;
        for (int round = 0; round < kRounds; ++round) {
            for (auto [bench, best] : relays) {
                const auto r = bench->run(false, mode, length);
                print(spinning ? "saturated-spin" : "saturated-sleep", bench->relay->name(), r, false);
                auto& top = spinning ? best->spinning : best->sleeping;
                if (r.forwarded_per_s > top.forwarded_per_s) top = r;
                auto& cpu = spinning ? best->cpu_spinning : best->cpu_sleeping;
                cpu = std::min(cpu, r.cpu_ns_per_copy);
            }
        }
    }

    std::printf("\nadded latency, paced: unit p50 %.0f us p99 %.0f us; through the gateway p50 %.0f us p99 %.0f us; "
                "bare-1 p50 %.0f us p99 %.0f us; bare-mmsg p50 %.0f us p99 %.0f us\n",
                best_unit.paced.p50_us, best_unit.p99_us, best_gateway.paced.p50_us, best_gateway.p99_us,
                best_plain.paced.p50_us, best_plain.p99_us, best_batched.paced.p50_us, best_batched.p99_us);
    std::printf("forwarded/s, paced: unit %.0f, through the gateway %.0f\n", best_unit.paced.forwarded_per_s,
                best_gateway.paced.forwarded_per_s);
    for (const Receive mode : {Receive::sleeping, Receive::spinning}) {
        const bool spinning = mode == Receive::spinning;
        const auto rate = [spinning](const Best& b) { return (spinning ? b.spinning : b.sleeping).forwarded_per_s; };
        const auto got = [spinning](const Best& b) { return (spinning ? b.spinning : b.sleeping).received_per_s; };
        const auto cpu = [spinning](const Best& b) { return spinning ? b.cpu_spinning : b.cpu_sleeping; };
        std::printf("saturated, receivers %s: copies forwarded/s unit %.0f, through the gateway %.0f, bare-1 %.0f, "
                    "bare-mmsg %.0f; unit / bare-mmsg %.0f %% (copies received: %.0f %%), unit / bare-1 %.0f %%\n",
                    spinning ? "spinning" : "sleeping", rate(best_unit), rate(best_gateway), rate(best_plain),
                    rate(best_batched), 100.0 * rate(best_unit) / rate(best_batched),
                    100.0 * got(best_unit) / got(best_batched), 100.0 * rate(best_unit) / rate(best_plain));
        std::printf("  relay thread CPU per copy: unit %.0f ns, through the gateway %.0f ns, bare-1 %.0f ns, "
                    "bare-mmsg %.0f ns\n",
                    cpu(best_unit), cpu(best_gateway), cpu(best_plain), cpu(best_batched));
    }
    return 0;
}
