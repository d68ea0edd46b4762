// Load client for the WebSocket gateway over loopback. The server runs in a child process built
// from the release library: a seeded instance with N members whose sessions are planted directly,
// served by the real HTTP listener and gateway. It commits chat messages (message_created) on the
// parent's command, because no route posts messages yet; each message carries its commit time.
// The parent is the load client: Beast WebSocket connections that identify and read.
//
//   gateway_fanout [seconds per paced run=3] [idle connections=10000]
//
// Figures: the time for 1000 clients connecting and identifying at once until every one has its
// ready; deliveries per second at saturation with 100 and 1000 identified members (the sender is
// held to a window so that no member falls more than the broadcast's capacity behind); latency
// from commit to receipt at a paced 5000 deliveries per second; the server's resident memory per
// identified idle connection.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "core/src/join.hpp"
#include "server/src/gateway/upgrade.hpp"
#include "server/src/lib.hpp"
#include "server/src/net/fd_limit.hpp"
#include "server/src/net/http_server.hpp"
#include "server/src/net/runtime.hpp"
#include "server/src/state.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace corvane;
using namespace std::chrono_literals;

constexpr core::ChannelId kChannel = 4;  // the seed's text channel
constexpr std::uint32_t kMessagesIntent = 0x8;
constexpr std::uint64_t kWindow = 256;
constexpr std::size_t kMembers = 1000;  // idle connections beyond this share the members' sessions  // events in flight at saturation; the broadcast holds 1024

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// User and system CPU time of this process, in microseconds.
std::uint64_t cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

std::string token_of(std::size_t i) { return fmt::format("bench-token-{}", i % kMembers); }

std::uint64_t rss_kib() {
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// --- Server side (child process) -----------------------------------------------------------

void write_line(int fd, const std::string& line) {
    auto text = line + "\n";
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

int run_server_child(int commands, int replies, std::size_t members) {
    server::net::raise_open_file_limit();
    server::AppState::Init init;
    init.next_id = 100;
    init.community = core::Community::seeded("Bench", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    init.config.gateway.heartbeat_interval_ms = 600000;  // idle clients need not heartbeat here
    auto state = server::AppState::create(std::move(init));
    std::vector<core::UserId> users;
    for (std::size_t i = 0; i < members; ++i) {
        const auto user = state->draw_id();
        core::Profile profile;
        profile.username = fmt::format("member{}", i);
        {
            std::scoped_lock lock{state->community_mutex};
            if (state->community.server.owner == 0) state->community.server.owner = user;
            state->commit(core::actions::join_events(state->community, user, profile));
        }
        std::scoped_lock lock{state->data_mutex};
        state->data.sessions[server::sha256(token_of(i))] = server::Session{state->draw_id(), user, 0};
        users.push_back(user);
    }
    server::net::Runtime runtime{server::net::default_shard_count()};
    auto bound = server::net::HttpServer::bind(runtime, {asio::ip::make_address("127.0.0.1"), 0}, state,
                                               server::app_router());
    if (!bound) return 1;
    auto http = bound.value();
    server::gateway::install(*http);
    http->start();
    runtime.start();
    write_line(replies, std::to_string(http->local_endpoint().port()));

    for (;;) {
        auto command = read_line(commands);
        if (command.empty() || command == "quit") break;
        if (command == "cpu") {
            write_line(replies, std::to_string(cpu_us()));
            continue;
        }
        if (command == "rss") {
            ::malloc_trim(0);  // what is live, not what the allocator keeps from earlier phases
            write_line(replies, std::to_string(rss_kib()));
            continue;
        }
        // "post COUNT RATE": COUNT messages, RATE per second (0: as fast as they go).
        unsigned long count = 0;
        unsigned long rate = 0;
        std::sscanf(command.c_str(), "post %lu %lu", &count, &rate);
        const auto started = Clock::now();
        for (unsigned long i = 0; i < count; ++i) {
            if (rate > 0) std::this_thread::sleep_until(started + i * std::chrono::nanoseconds(1'000'000'000 / rate));
            core::MessageCreated message;
            message.message = state->draw_id();
            message.channel = kChannel;
            message.author = users.front();
            message.timestamp_ms = 1;
            std::scoped_lock lock{state->community_mutex};
            message.body = core::Plaintext{fmt::format("ts:{}", now_ns())};
            state->community_dirty = true;
            state->commit({std::move(message)});
        }
        write_line(replies, "ok");
    }
    runtime.stop();
    runtime.join();
    return 0;
}

// --- Load client (parent process) ----------------------------------------------------------

struct Shared {
    std::atomic<std::uint64_t> ready{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> closed{0};
    std::atomic<std::uint64_t> deliveries{0};
    std::atomic<bool> record{false};
    std::mutex samples_mutex;
    std::vector<std::uint32_t> samples_us;
    Clock::time_point last_ready;
    std::mutex ready_mutex;
};

struct Client {
    explicit Client(asio::any_io_executor executor) : ws(executor) {}
    websocket::stream<beast::tcp_stream> ws;
    bool done = false;
};

asio::awaitable<void> run_client(std::shared_ptr<Client> client, std::shared_ptr<Shared> shared, std::uint16_t port,
                                 std::string token) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    auto& ws = client->ws;
    auto [connect_ec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}, tuple);
    if (connect_ec) {
        ++shared->failed;
        co_return;
    }
    auto [handshake_ec] = co_await ws.async_handshake("127.0.0.1", "/gateway", tuple);
    if (handshake_ec) {
        ++shared->failed;
        co_return;
    }
    {
        // Its own buffer: the ready snapshot is large, and an idle client must not keep its room.
        beast::flat_buffer start;
        auto [hello_ec, hello_n] = co_await ws.async_read(start, tuple);
        if (hello_ec) {
            ++shared->failed;
            co_return;
        }
        start.consume(start.size());
        const auto identify = fmt::format(
            R"({{"op":"identify","d":{{"protocol_version":1,"token":"{}","intents":{}}}}})", token, kMessagesIntent);
        auto [write_ec, write_n] = co_await ws.async_write(asio::buffer(identify), tuple);
        auto [ready_ec, ready_n] = co_await ws.async_read(start, tuple);
        if (write_ec || ready_ec) {
            ++shared->failed;
            co_return;
        }
    }
    beast::flat_buffer buffer;
    {
        std::scoped_lock lock{shared->ready_mutex};
        shared->last_ready = Clock::now();
    }
    ++shared->ready;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, tuple);
        if (ec) break;
        const auto received = now_ns();
        std::string_view text{static_cast<const char*>(buffer.data().data()), buffer.size()};
        auto at = text.find("ts:");
        if (at != std::string_view::npos) {
            shared->deliveries.fetch_add(1, std::memory_order_relaxed);
            if (shared->record.load(std::memory_order_relaxed)) {  // paced: a few thousand per second
                const auto sent = std::strtoull(text.data() + at + 3, nullptr, 10);
                std::scoped_lock lock{shared->samples_mutex};
                shared->samples_us.push_back(static_cast<std::uint32_t>((received - sent) / 1000));
            }
        } else if (text.starts_with(R"({"op":"invalid_session")")) {
            ++shared->closed;
        }
        buffer.consume(buffer.size());
    }
    client->done = true;
}

class Load {
public:
    Load(std::uint16_t port, int commands, int replies) : port_(port), commands_(commands), replies_(replies) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Load() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    // Opens `count` connections at once; returns seconds until all had ready, or -1.
    double connect(std::size_t count) {
        shared_ = std::make_shared<Shared>();
        clients_.clear();
        const auto started = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            auto client = std::make_shared<Client>(asio::make_strand(io_));
            clients_.push_back(client);
            asio::co_spawn(client->ws.get_executor(), run_client(client, shared_, port_, token_of(i)), asio::detached);
        }
        const auto limit = Clock::now() + 120s;
        while (shared_->ready + shared_->failed < count && Clock::now() < limit) std::this_thread::sleep_for(1ms);
        if (shared_->failed > 0 || shared_->ready < count) {
            std::printf("  %llu of %zu connections failed\n", static_cast<unsigned long long>(shared_->failed.load()),
                        count);
            return -1;
        }
        std::scoped_lock lock{shared_->ready_mutex};
        return std::chrono::duration<double>(shared_->last_ready - started).count();
    }

    void disconnect() {
        for (auto& client : clients_) {
            asio::post(client->ws.get_executor(), [client] {
                boost::system::error_code ignored;
                beast::get_lowest_layer(client->ws).socket().close(ignored);
            });
        }
        std::this_thread::sleep_for(500ms);
        clients_.clear();
    }

    std::string command(const std::string& line) {
        write_line(commands_, line);
        return read_line(replies_);
    }

    // Deliveries per second with the sender held to a window of events in flight.
    double saturate(std::size_t members, std::uint64_t events) {
        const auto base = shared_->deliveries.load();
        const auto started = Clock::now();
        std::uint64_t posted = 0;
        while (posted < events) {
            command(fmt::format("post {} 0", kWindow));
            posted += kWindow;
            const auto due = (posted - kWindow) * members;  // the previous window has arrived
            while (shared_->deliveries.load() - base < due) std::this_thread::yield();
        }
        while (shared_->deliveries.load() - base < posted * members && shared_->closed == 0) {
            std::this_thread::yield();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        return static_cast<double>(shared_->deliveries.load() - base) / seconds;
    }

    // Latency percentiles in microseconds at `rate` deliveries per second.
    std::pair<std::uint32_t, std::uint32_t> paced(std::size_t members, double rate, double seconds) {
        const auto events_per_second = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate / members));
        const auto events = static_cast<std::uint64_t>(events_per_second * seconds);
        const auto base = shared_->deliveries.load();
        {
            std::scoped_lock lock{shared_->samples_mutex};
            shared_->samples_us.clear();
        }
        shared_->record = true;
        command(fmt::format("post {} {}", events, events_per_second));
        const auto limit = Clock::now() + 10s;
        while (shared_->deliveries.load() - base < events * members && Clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        shared_->record = false;
        std::this_thread::sleep_for(100ms);
        std::scoped_lock lock{shared_->samples_mutex};
        auto& samples = shared_->samples_us;
        if (samples.empty()) return {0, 0};
        std::sort(samples.begin(), samples.end());
        return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
    }

    std::uint64_t closed() const { return shared_->closed; }
    std::uint64_t delivered() const { return shared_->deliveries; }

private:
    asio::io_context io_{3};
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::uint16_t port_;
    int commands_;
    int replies_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::size_t idle = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    const std::size_t members = kMembers;
    server::net::raise_open_file_limit();

    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        std::_Exit(run_server_child(to_child[0], from_child[1], members));
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    const auto port = static_cast<std::uint16_t>(std::stoul(read_line(from_child[0])));
    std::printf("server (child %d) on 127.0.0.1:%u with %zu members\n", child, port, members);

    int status = 0;
    {
        Load load{port, to_child[1], from_child[0]};

        const double storm = load.connect(1000);
        std::printf("storm: 1000 clients identified at once, all ready after %.1f ms\n", storm * 1000);
        load.disconnect();

        for (std::size_t size : {std::size_t{100}, std::size_t{1000}}) {
            if (load.connect(size) < 0) break;
            const auto server_cpu = std::stoull(load.command("cpu"));
            const auto client_cpu = cpu_us();
            const auto delivered = load.delivered();
            const auto rate = load.saturate(size, size == 100 ? 40000 : 4096);
            const auto count = static_cast<double>(load.delivered() - delivered);
            std::printf("  CPU per delivery at saturation: server %.2f us, load client %.2f us\n",
                        static_cast<double>(std::stoull(load.command("cpu")) - server_cpu) / count,
                        static_cast<double>(cpu_us() - client_cpu) / count);
            const auto [p50, p99] = load.paced(size, 5000, seconds);
            std::printf("fan-out %zu members: %.0f deliveries/s at saturation; at 5000/s p50 %.2f ms, p99 %.2f ms%s\n",
                        size, rate, p50 / 1000.0, p99 / 1000.0,
                        load.closed() > 0 ? " (some connections were closed as too slow)" : "");
            load.disconnect();
        }

        const auto before = std::stoull(load.command("rss"));
        const double took = load.connect(idle);
        std::this_thread::sleep_for(1s);
        const auto after = std::stoull(load.command("rss"));
        if (took >= 0) {
            std::printf("idle: %zu identified connections held; server RSS %llu → %llu KiB, %.2f KiB per connection\n",
                        idle, static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                        static_cast<double>(after - before) / static_cast<double>(idle));
        }
        load.disconnect();
        load.command("quit");
    }
    ::waitpid(child, &status, 0);
    return 0;
}
