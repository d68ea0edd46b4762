// Load client for the WebSocket gateway over loopback. The server runs in a child process built
// from the release library: a seeded instance with N members whose sessions are planted directly,
// served by the real HTTP listener and gateway. It commits chat messages (message_created) on the
// parent's command, because no route posts messages yet; each message carries its commit time.
// The parent is the load client: WebSocket connections that identify and read, dealt over its
// threads.
//
//   [THREADS=4] gateway_fanout [--threads N] [seconds per paced run=3] [idle connections=10000]
//                              [seconds per saturation run=8]
//
// Figures: the time for 1000 clients connecting and identifying at once until every one has its
// ready; deliveries per second at saturation with 1 -> 100 and 1 -> 1000 (the sender is held to a
// window so that no member falls more than the broadcast's capacity behind), with the CPU per
// delivery of the server and of the load client; latency from commit to receipt at a paced 5000
// deliveries per second; the server's resident memory per identified idle connection.

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "loopback.hpp"
#include "core/src/join.hpp"
#include "server/src/api/request_frame.hpp"
#include "server/src/app/lib.hpp"
#include "server/src/gateway/upgrade.hpp"
#include "server/src/net/fd_limit.hpp"
#include "server/src/net/http_server.hpp"
#include "server/src/net/runtime.hpp"
#include "server/src/state/app_state.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace corvane;
using namespace std::chrono_literals;

constexpr core::ChannelId kChannel = 4;  // the seed's text channel
constexpr std::uint32_t kMessagesIntent = 0x8;
constexpr std::uint64_t kWindow = 256;  // events in flight at saturation; the broadcast holds 1024
constexpr std::uint64_t kBatch = 64;    // events the sender posts at a time, the window permitting
constexpr std::size_t kMembers = 1000;  // idle connections beyond this share the members' sessions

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
    auto bound = server::net::HttpServer::bind(runtime, {asio::ip::make_address("127.0.0.1"), 0},
                                               server::api::request_frame(state, server::app_router()));
    if (!bound) return 1;
    auto http = bound.value();
    server::gateway::install(*http, state);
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
//
// The client must not be what bounds the figures. Each of its threads runs an io_context of its
// own with the connections dealt to it, so a delivery never crosses threads or waits on a shared
// handler queue. Once identified, a connection reads raw bytes into its own buffer and takes the
// server's frames apart in place: a read is one completion however many frames it brought, and
// no frame is copied.

constexpr std::size_t kReadSize = 16 * 1024;  // per read; the buffer grows past it only for a larger frame
constexpr std::uint64_t kMaxFrame = 16 * 1024 * 1024;  // a ready snapshot of 1000 members stays far below
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A counter with a single writing thread: others may read it at any time, and the writer needs
// no locked instruction to bump it.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
void drop(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

// One thread of the load client and what its connections counted. Only that thread writes the
// counters and the samples; the main thread reads the counters and takes the samples by posting.
struct alignas(64) Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::atomic<std::uint64_t> deliveries{0};
    std::atomic<std::uint64_t> ready{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> closed{0};  // told invalid_session: dropped by the server
    std::atomic<std::uint64_t> running{0};  // connection tasks not yet ended
    std::atomic<std::uint64_t> last_ready_ns{0};
    std::vector<std::uint32_t> samples_us;  // latency samples, this thread's only
    std::thread thread;
};

// The first failure's reason, for the report; failures are rare, so a lock is fine here.
std::mutex failure_mutex;
std::string first_failure;

void note_failure(Worker& worker, std::string_view why) {
    bump(worker.failed);
    std::scoped_lock lock{failure_mutex};
    if (first_failure.empty()) first_failure = why;
}

struct FrameHead {
    std::uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    std::size_t header = 0;
    std::uint64_t length = 0;
};

// The head of the frame at `p`, or nothing while fewer than its header's bytes have arrived.
std::optional<FrameHead> frame_head(const unsigned char* p, std::size_t n) {
    if (n < 2) return std::nullopt;
    FrameHead head;
    head.fin = (p[0] & 0x80) != 0;
    head.opcode = p[0] & 0x0f;
    head.masked = (p[1] & 0x80) != 0;
    head.length = p[1] & 0x7f;
    head.header = head.length == 126 ? 4 : head.length == 127 ? 10 : 2;
    if (head.masked) head.header += 4;
    if (n < head.header) return std::nullopt;
    if (head.length == 126) {
        head.length = std::uint64_t{p[2]} << 8 | p[3];
    } else if (head.length == 127) {
        head.length = 0;
        for (int i = 2; i < 10; ++i) head.length = head.length << 8 | p[i];
    }
    return head;
}

std::uint64_t next_random() {
    thread_local std::uint64_t state = now_ns() ^ std::hash<std::thread::id>{}(std::this_thread::get_id());
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// A client frame, masked as the server demands of every client frame.
std::string masked_frame(std::uint8_t opcode, std::string_view payload) {
    return corvane::bench::masked_frame(opcode, payload, static_cast<std::uint32_t>(next_random()));
}

std::string websocket_key() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char raw[18] = {};  // 16 random bytes, padded to whole groups of three
    for (int i = 0; i < 16; i += 8) {
        const auto r = next_random();
        std::memcpy(raw + i, &r, 8);
    }
    std::string key;
    for (int i = 0; i < 18; i += 3) {
        const std::uint32_t v = std::uint32_t{raw[i]} << 16 | std::uint32_t{raw[i + 1]} << 8 | raw[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) key.push_back(kAlphabet[(v >> shift) & 63]);
    }
    key.resize(22);
    return key + "==";
}

struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    beast::flat_buffer buffer;  // bytes received and not yet taken apart
    std::string fragments;      // a message that came in several frames, until its last
    std::atomic<std::uint64_t> deliveries{0};  // this connection's own, for the sender's window
};

// Sends a frame without holding up the reader; used for the rare pong.
asio::awaitable<void> send_frame(std::shared_ptr<Connection> connection, std::string frame) {
    co_await asio::async_write(connection->socket, asio::buffer(frame), kAsTuple);
}

// Answers a Ping; false for a Close, which ends the connection, or an opcode no server sends.
bool answer_control(const std::shared_ptr<Connection>& connection, std::uint8_t opcode, std::string_view payload) {
    if (opcode == 0x9) {
        asio::co_spawn(connection->socket.get_executor(), send_frame(connection, masked_frame(0xA, payload)),
                       asio::detached);
    }
    return opcode == 0x9 || opcode == 0xA;
}

enum class Step { message, more, failed };

// Takes the next message apart from the buffer: `message` (a view into the buffer or into
// `fragments`, valid until the next read), `more` when its bytes have not all arrived (`wanted`:
// how many the buffer must hold once `consumed` are gone), or `failed` on a Close frame or a
// frame the server must not send. Control frames before it are answered and counted in
// `consumed`.
struct Parsed {
    Step step = Step::more;
    std::string_view message;
    std::size_t consumed = 0;
    std::size_t wanted = 0;
};

Parsed parse_next(const std::shared_ptr<Connection>& connection, const unsigned char* p, std::size_t n) {
    Parsed out;
    for (;;) {
        const auto head = frame_head(p + out.consumed, n - out.consumed);
        if (!head) {
            out.wanted = 14;  // the longest header a server sends
            return out;
        }
        if (head->masked || head->length > kMaxFrame) {
            out.step = Step::failed;
            return out;
        }
        const auto total = head->header + static_cast<std::size_t>(head->length);
        if (n - out.consumed < total) {
            out.wanted = total;
            return out;
        }
        const auto* payload = reinterpret_cast<const char*>(p + out.consumed + head->header);
        const std::string_view data{payload, static_cast<std::size_t>(head->length)};
        out.consumed += total;
        switch (head->opcode) {
            case 0x1:  // text
            case 0x2:  // binary: the server sends none; taken like text
                if (head->fin) {
                    out.step = Step::message;
                    out.message = data;
                    return out;
                }
                connection->fragments.assign(data);
                break;
            case 0x0:  // continuation
                connection->fragments.append(data);
                if (connection->fragments.size() > kMaxFrame) {
                    out.step = Step::failed;
                    return out;
                }
                if (head->fin) {
                    out.step = Step::message;
                    out.message = connection->fragments;
                    return out;
                }
                break;
            default:
                if (!answer_control(connection, head->opcode, data)) {
                    out.step = Step::failed;
                    return out;
                }
                break;
        }
    }
}

// One read into the buffer, with room for at least the rest of a frame of `wanted` bytes; false
// when the socket ended. The room is what the buffer has already, so that a partial frame left
// at its end costs a move rather than a new allocation.
asio::awaitable<bool> read_more(Connection& connection, std::size_t wanted) {
    auto& buffer = connection.buffer;
    const auto held = buffer.size();
    auto room = buffer.capacity() - held;
    if (wanted > held) room = std::max(room, wanted - held);
    if (room < kReadSize / 16) room += kReadSize;
    auto [ec, n] = co_await connection.socket.async_read_some(buffer.prepare(room), kAsTuple);
    if (ec) co_return false;
    connection.buffer.commit(n);
    co_return true;
}

// The first bytes of the next message, enough to tell which it is; the rest is read and dropped
// as it arrives. Holding a whole ready snapshot (about 150 KB with 1000 members) would grow every
// connection's buffer during the identify storm, and the page faults of those fresh buffers cost
// the client more than a millisecond per connection.
asio::awaitable<std::optional<std::string>> message_start(std::shared_ptr<Connection> connection) {
    constexpr std::size_t kStart = 64;
    auto& buffer = connection->buffer;
    for (;;) {
        const auto* p = static_cast<const unsigned char*>(buffer.data().data());
        auto head = frame_head(p, buffer.size());
        if (!head) {
            if (!co_await read_more(*connection, 14)) co_return std::nullopt;
            continue;
        }
        if (head->masked || head->length > kMaxFrame) co_return std::nullopt;
        if (head->opcode >= 0x8) {  // a control frame is small: take it whole
            const auto total = head->header + static_cast<std::size_t>(head->length);
            if (buffer.size() < total) {
                if (!co_await read_more(*connection, total)) co_return std::nullopt;
                continue;
            }
            const std::string_view payload{reinterpret_cast<const char*>(p + head->header),
                                           static_cast<std::size_t>(head->length)};
            if (!answer_control(connection, head->opcode, payload)) co_return std::nullopt;
            buffer.consume(total);
            continue;
        }
        const auto start_length = std::min<std::size_t>(kStart, static_cast<std::size_t>(head->length));
        if (buffer.size() < head->header + start_length) {
            if (!co_await read_more(*connection, head->header + start_length)) co_return std::nullopt;
            continue;
        }
        std::string start{reinterpret_cast<const char*>(p + head->header), start_length};
        auto rest = head->length;
        for (;;) {
            const auto here = std::min<std::uint64_t>(rest, buffer.size() - std::min(buffer.size(), head->header));
            buffer.consume(head->header + static_cast<std::size_t>(here));
            rest -= here;
            if (rest == 0) break;
            if (!co_await read_more(*connection, 0)) co_return std::nullopt;
            head->header = 0;
        }
        co_return start;
    }
}

// Connects, upgrades, identifies and waits for ready; returns why it failed, or nothing.
asio::awaitable<std::optional<std::string>> identify(std::shared_ptr<Connection> connection, std::uint16_t port,
                                                     const std::string& token) {
    auto& socket = connection->socket;
    auto [connect_ec] =
        co_await socket.async_connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}, kAsTuple);
    if (connect_ec) co_return "connect: " + connect_ec.message();
    socket.set_option(tcp::no_delay{true});

    http::request<http::empty_body> upgrade{http::verb::get, "/gateway", 11};
    upgrade.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    upgrade.set(http::field::upgrade, "websocket");
    upgrade.set(http::field::connection, "Upgrade");
    upgrade.set(http::field::sec_websocket_key, websocket_key());
    upgrade.set(http::field::sec_websocket_version, "13");
    auto [write_ec, write_n] = co_await http::async_write(socket, upgrade, kAsTuple);
    if (write_ec) co_return "upgrade: " + write_ec.message();
    // The hello may arrive in the same read as the response; it stays in the buffer.
    http::response<http::empty_body> response;
    auto [read_ec, read_n] = co_await http::async_read(socket, connection->buffer, response, kAsTuple);
    if (read_ec) co_return "upgrade: " + read_ec.message();
    if (response.result() != http::status::switching_protocols) {
        co_return fmt::format("upgrade refused with {}", response.result_int());
    }

    auto hello = co_await message_start(connection);
    if (!hello || !hello->starts_with(R"({"op":"hello")")) co_return "no hello";
    const auto identify = fmt::format(R"({{"op":"identify","d":{{"protocol_version":1,"token":"{}","intents":{}}}}})",
                                      token, kMessagesIntent);
    auto [identify_ec, identify_n] =
        co_await asio::async_write(socket, asio::buffer(masked_frame(0x1, identify)), kAsTuple);
    if (identify_ec) co_return "identify: " + identify_ec.message();
    for (;;) {
        auto message = co_await message_start(connection);
        if (!message) co_return "ended before ready";
        if (message->starts_with(R"({"op":"ready")")) break;
        if (message->starts_with(R"({"op":"invalid_session")")) co_return "invalid_session: " + *message;
    }
    // The upgrade's read may have left a larger buffer than a connection needs for its events.
    connection->buffer.shrink_to_fit();
    co_return std::nullopt;
}

// What a stream of messages delivers: counted per read, not per message, and timed once per
// read, since everything one read returns arrived at once.
void take_message(std::string_view message, Worker& worker, bool record, std::uint64_t received_ns,
                  std::uint64_t& deliveries) {
    const auto at = message.find("ts:");
    if (at != std::string_view::npos) {
        ++deliveries;
        if (record) {
            const auto sent = std::strtoull(message.data() + at + 3, nullptr, 10);
            worker.samples_us.push_back(static_cast<std::uint32_t>((received_ns - sent) / 1000));
        }
    } else if (message.starts_with(R"({"op":"invalid_session")")) {
        bump(worker.closed);
    }
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection, Worker& worker,
                                     const std::atomic<bool>& record, std::uint16_t port, std::string token) {
    bump(worker.running);
    if (auto failure = co_await identify(connection, port, token)) {
        note_failure(worker, *failure);
        drop(worker.running);
        co_return;
    }
    worker.last_ready_ns.store(now_ns(), std::memory_order_relaxed);
    bump(worker.ready);

    // What came with the ready is taken apart first, then each read's bytes as they arrive.
    auto& buffer = connection->buffer;
    bool recording = false;
    std::uint64_t received = 0;
    for (;;) {
        std::uint64_t deliveries = 0;
        auto parsed = parse_next(connection, static_cast<const unsigned char*>(buffer.data().data()), buffer.size());
        for (; parsed.step == Step::message;
             parsed = parse_next(connection, static_cast<const unsigned char*>(buffer.data().data()), buffer.size())) {
            take_message(parsed.message, worker, recording, received, deliveries);
            buffer.consume(parsed.consumed);
        }
        if (deliveries > 0) {
            bump(worker.deliveries, deliveries);
            bump(connection->deliveries, deliveries);
        }
        if (parsed.step == Step::failed) break;
        buffer.consume(parsed.consumed);
        if (!co_await read_more(*connection, parsed.wanted)) break;
        recording = record.load(std::memory_order_relaxed);
        received = recording ? now_ns() : 0;
    }
    drop(worker.running);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Polls `done` until it holds or `limit` passes; false on the limit. The main thread sleeps
// between looks so that its polling stays out of the client's CPU per delivery: a millisecond is
// small beside a window's time in flight.
template <class Done>
bool wait_for(Done done, std::chrono::steady_clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Saturation {
    double rate = 0;  // deliveries per second
    double seconds = 0;
    std::uint64_t events = 0;
    std::uint64_t deliveries = 0;
    std::uint64_t server_cpu_us = 0;
    std::uint64_t client_cpu_us = 0;
    std::uint64_t loops_cpu_us = 0;  // the part of the client's CPU its event loops spent
};

class Load {
public:
    Load(std::uint16_t port, int commands, int replies, std::size_t threads)
        : workers_(threads), port_(port), commands_(commands), replies_(replies) {
        for (auto& worker : workers_) worker.thread = std::thread{[&worker] { worker.io.run(); }};
    }
    ~Load() {
        for (auto& worker : workers_) {
            worker.work.reset();
            worker.io.stop();
        }
        for (auto& worker : workers_) worker.thread.join();
    }

    // Opens `count` connections at once, dealt over the threads in turn; returns seconds until
    // all had ready, or -1.
    double connect(std::size_t count) {
        const auto base_ready = sum(&Worker::ready);
        const auto base_failed = sum(&Worker::failed);
        const auto started = Clock::now();
        const auto started_ns = now_ns();
        for (std::size_t i = 0; i < count; ++i) {
            auto& worker = workers_[i % workers_.size()];
            auto connection = std::make_shared<Connection>(worker.io);
            connections_.push_back(connection);
            asio::co_spawn(worker.io, run_connection(connection, worker, record_, port_, token_of(i)), asio::detached);
        }
        wait_for([&] { return sum(&Worker::ready) - base_ready + sum(&Worker::failed) - base_failed >= count; }, 120s);
        const auto ready = sum(&Worker::ready) - base_ready;
        if (ready < count) {
            std::scoped_lock lock{failure_mutex};
            std::printf("  %zu of %zu connections failed or timed out after %.1f s (first: %s)\n", count - ready, count,
                        seconds_since(started), first_failure.c_str());
            return -1;
        }
        std::uint64_t last = 0;
        for (auto& worker : workers_) last = std::max(last, worker.last_ready_ns.load(std::memory_order_relaxed));
        return static_cast<double>(last - started_ns) / 1e9;
    }

    void disconnect() {
        for (std::size_t w = 0; w < workers_.size(); ++w) {
            std::vector<std::shared_ptr<Connection>> own;
            for (std::size_t i = w; i < connections_.size(); i += workers_.size()) own.push_back(connections_[i]);
            asio::post(workers_[w].io, [own = std::move(own)] {
                for (const auto& connection : own) {
                    boost::system::error_code ignored;
                    connection->socket.close(ignored);
                }
            });
        }
        if (!wait_for([&] { return sum(&Worker::running) == 0; }, 30s)) {
            std::printf("  some connections had not ended 30 s after closing\n");
        }
        connections_.clear();
    }

    std::string command(const std::string& line) {
        write_line(commands_, line);
        return read_line(replies_);
    }

    // Deliveries per second with the sender held to a window of events in flight, for at least
    // `seconds` after one window to warm up. The sender tops the window up in batches smaller
    // than it, so that the server always has events queued and never runs dry between batches.
    Saturation saturate(std::size_t members, double seconds) {
        const auto closed = sum(&Worker::closed);
        auto dropped = [&] { return sum(&Worker::closed) > closed; };
        const auto warm = sum(&Worker::deliveries);
        command(fmt::format("post {} 0", kWindow));
        wait_for([&] { return sum(&Worker::deliveries) - warm >= kWindow * members || dropped(); }, 60s);

        Saturation out;
        const auto base = sum(&Worker::deliveries);
        const auto server_cpu = std::stoull(command("cpu"));
        const auto client_cpu = cpu_us();
        const auto loops_cpu = loops_cpu_us();
        const auto started = Clock::now();
        std::vector<std::uint64_t> bases;
        for (const auto& connection : connections_) bases.push_back(connection->deliveries.load());
        // The slowest receiver's progress: the window bounds how far any one falls behind, so the
        // broadcast's lag rule never closes a receiver the sender merely outran.
        const auto slowest = [&] {
            std::uint64_t least = UINT64_MAX;
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                least = std::min(least, connections_[i]->deliveries.load(std::memory_order_relaxed) - bases[i]);
            }
            return least;
        };
        while (seconds_since(started) < seconds && !dropped()) {
            command(fmt::format("post {} 0", kBatch));
            out.events += kBatch;
            if (out.events <= kWindow) continue;
            const auto due = out.events - kWindow;  // no more than the window in flight for anyone
            if (!wait_for([&] { return slowest() >= due || dropped(); }, 60s)) break;
        }
        wait_for([&] { return sum(&Worker::deliveries) - base >= out.events * members || dropped(); }, 60s);
        out.seconds = seconds_since(started);
        out.client_cpu_us = cpu_us() - client_cpu;
        out.loops_cpu_us = loops_cpu_us() - loops_cpu;
        out.server_cpu_us = std::stoull(command("cpu")) - server_cpu;
        out.deliveries = sum(&Worker::deliveries) - base;
        out.rate = static_cast<double>(out.deliveries) / out.seconds;
        return out;
    }

    // Latency percentiles in microseconds at `rate` deliveries per second.
    std::pair<std::uint32_t, std::uint32_t> paced(std::size_t members, double rate, double seconds) {
        const auto events_per_second = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate / members));
        const auto events = static_cast<std::uint64_t>(static_cast<double>(events_per_second) * seconds);
        const auto base = sum(&Worker::deliveries);
        take_samples();  // drops what an earlier run left
        record_ = true;
        command(fmt::format("post {} {}", events, events_per_second));
        wait_for([&] { return sum(&Worker::deliveries) - base >= events * members; }, 10s);
        record_ = false;
        std::this_thread::sleep_for(100ms);
        auto samples = take_samples();
        if (samples.empty()) return {0, 0};
        std::sort(samples.begin(), samples.end());
        return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
    }

    std::uint64_t closed() const { return sum(&Worker::closed); }
    std::size_t threads() const { return workers_.size(); }

private:
    std::uint64_t loops_cpu_us() {
        std::uint64_t total = 0;
        for (auto& worker : workers_) {
            clockid_t clock{};
            timespec used{};
            if (::pthread_getcpuclockid(worker.thread.native_handle(), &clock) == 0 &&
                ::clock_gettime(clock, &used) == 0) {
                total += static_cast<std::uint64_t>(used.tv_sec) * 1'000'000 +
                         static_cast<std::uint64_t>(used.tv_nsec) / 1000;
            }
        }
        return total;
    }

    std::uint64_t sum(std::atomic<std::uint64_t> Worker::*counter) const {
        std::uint64_t total = 0;
        for (const auto& worker : workers_) total += (worker.*counter).load(std::memory_order_relaxed);
        return total;
    }

    // Moves every thread's samples out on that thread, so the hot path takes no lock.
    std::vector<std::uint32_t> take_samples() {
        std::vector<std::future<std::vector<std::uint32_t>>> parts;
        for (auto& worker : workers_) {
            std::packaged_task<std::vector<std::uint32_t>()> task{
                [&worker] { return std::exchange(worker.samples_us, {}); }};
            parts.push_back(task.get_future());
            asio::post(worker.io, std::move(task));
        }
        std::vector<std::uint32_t> all;
        for (auto& part : parts) {
            auto samples = part.get();
            all.insert(all.end(), samples.begin(), samples.end());
        }
        return all;
    }

    std::vector<Worker> workers_;
    std::atomic<bool> record_{false};
    std::uint16_t port_;
    int commands_;
    int replies_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

std::string load_average() {
    double load[3] = {};
    if (::getloadavg(load, 3) != 3) return "unknown";
    return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// THREADS in the environment, overridden by --threads N.
std::size_t client_threads(std::vector<std::string>& args) {
    std::size_t threads = 4;
    if (const char* env = std::getenv("THREADS"); env != nullptr && *env != '\0') {
        threads = std::strtoull(env, nullptr, 10);
    }
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (*it == "--threads" && std::next(it) != args.end()) {
            threads = std::strtoull(std::next(it)->c_str(), nullptr, 10);
            args.erase(it, it + 2);
            break;
        }
    }
    return std::max<std::size_t>(1, threads);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a pipe or file
    std::vector<std::string> args{argv + 1, argv + argc};
    const auto threads = client_threads(args);
    const double seconds = !args.empty() ? std::atof(args[0].c_str()) : 3.0;
    const std::size_t idle = args.size() > 1 ? std::strtoull(args[1].c_str(), nullptr, 10) : 10000;
    const double saturate_seconds = args.size() > 2 ? std::atof(args[2].c_str()) : 8.0;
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
    std::printf("server (child %d) on 127.0.0.1:%u with %zu members; load client on %zu threads; load average %s\n",
                child, port, members, threads, load_average().c_str());

    int status = 0;
    {
        Load load{port, to_child[1], from_child[0], threads};

        const double storm = load.connect(1000);
        std::printf("storm: 1000 clients identified at once, all ready after %.1f ms\n", storm * 1000);
        load.disconnect();

        for (std::size_t size : {std::size_t{100}, std::size_t{1000}}) {
            if (load.connect(size) < 0) break;
            const auto run = load.saturate(size, saturate_seconds);
            const auto count = static_cast<double>(std::max<std::uint64_t>(1, run.deliveries));
            std::printf("fan-out 1 -> %zu: %.0f deliveries/s at saturation (%llu events in %.1f s)\n", size, run.rate,
                        static_cast<unsigned long long>(run.events), run.seconds);
            std::printf(
                "  CPU per delivery: server %.2f us, load client %.2f us (its %zu event loops %.2f us, busy %.0f%%)\n",
                static_cast<double>(run.server_cpu_us) / count, static_cast<double>(run.client_cpu_us) / count,
                load.threads(), static_cast<double>(run.loops_cpu_us) / count,
                100.0 * static_cast<double>(run.loops_cpu_us) / 1e6 / run.seconds /
                    static_cast<double>(load.threads()));
            const auto [p50, p99] = load.paced(size, 5000, seconds);
            std::printf("  at 5000 deliveries/s: p50 %.2f ms, p99 %.2f ms%s\n", p50 / 1000.0, p99 / 1000.0,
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
                        (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(idle));
        }
        load.disconnect();
        load.command("quit");
    }
    ::waitpid(child, &status, 0);
    std::printf("load average at the end %s\n", load_average().c_str());
    return 0;
}
