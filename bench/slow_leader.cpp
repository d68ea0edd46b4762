// A voice room's leader that reads slowly, against a given server binary: the leader reads 64 KiB
// of its socket every half second and sends its heartbeats; a second member follows it in the
// room; a third member sends voice_key_package with a 60 KB package over and over, each of which
// the server relays to the leader. Prints the server's resident memory every second, whether and
// when the server cut the leader off (its voice state cleared, as the follower sees it) and what
// the leader itself saw in the end, and whether the sender's heartbeats kept being answered.
//
//   slow_leader [--seconds N=30] [--rate R=200] BINARY [BINARY ...]
//   slow_leader --handover WAITING BINARY [BINARY ...]
//   slow_leader --stuck STUCK WAITING BINARY [BINARY ...]
//
// R is key packages per second, 0 for as fast as they go. Each binary is started in turn on a
// fresh data directory, on loopback ports of its own, and stopped with SIGINT afterwards; give the
// old and the new release build to compare them in one run.
//
// With --handover, the leader instead keeps up while WAITING members join and send 47 KiB key
// packages that it never welcomes, then leaves: the next member reads at about 1 MB/s while 20
// more members send their key packages, one every 0.2 s. Prints how many of all these add_member
// messages it received before the end, and whether it stayed connected.
//
// With --stuck, STUCK members join right after the leader and then never read (a 4 KiB receive
// buffer); WAITING members join behind them, each sending a 60 KB key package the leader never
// welcomes. The leader leaves, and each stuck member in turn becomes leader: its user rejoins from
// a fresh connection, which ends the stuck place. Prints the server's RSS before the leave, at its
// peak, and once the hand-overs are done.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint16_t free_port(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A `receive_buffer` above 0 is set before the connection is made, so the window stays small.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{10, 0};  // a server that stops reading must not hang the run
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One HTTP/1.1 request on a connection of its own; the status and body, or none.
std::optional<std::pair<int, std::string>> http(std::uint16_t port, std::string_view method, std::string_view path,
                                                 std::string_view body = {}) {
    const int fd = connect_to(port);
    if (fd < 0) return std::nullopt;
    const auto request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        method, path, body.size(), body);
    std::string response;
    if (write_all(fd, request)) {
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) response.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = response.find("\r\n\r\n");
    if (response.size() < 12 || head_end == std::string::npos) return std::nullopt;
    return std::pair{std::atoi(response.c_str() + 9), response.substr(head_end + 4)};
}

std::string field_text(std::string_view json, std::string_view key) {
    const auto marker = fmt::format(R"("{}":")", key);
    const auto at = json.find(marker);
    if (at == std::string_view::npos) return {};
    const auto from = at + marker.size();
    return std::string{json.substr(from, json.find('"', from) - from)};
}

// A blocking WebSocket client on a plain socket: the leader must read in slices of its choosing,
// so the frames are taken apart here rather than by a library that reads as it likes.
class Client {
public:
    explicit Client(std::uint16_t port, int receive_buffer = 0) : fd_(connect_to(port, receive_buffer)) {
        if (fd_ < 0) return;
        write_all(fd_, "GET /gateway HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
        upgraded_ = head.starts_with("HTTP/1.1 101");
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool upgraded() const { return upgraded_; }

    bool send_text(std::string_view text) {
        std::string frame;
        frame.push_back(static_cast<char>(0x81));
        const auto n = text.size();
        if (n < 126) {
            frame.push_back(static_cast<char>(0x80 | n));
        } else if (n < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(n >> 8));
            frame.push_back(static_cast<char>(n & 0xff));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
        }
        const std::uint32_t key = static_cast<std::uint32_t>(random_());
        const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                              static_cast<char>(key >> 8), static_cast<char>(key)};
        frame.append(mask, 4);
        frame.reserve(frame.size() + n);
        for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i & 3]));
        std::lock_guard lock{write_mutex_};
        return write_all(fd_, frame);
    }

    // Reads what is there, at most `limit` bytes, waiting up to `wait` for the first of them;
    // false once the socket has ended.
    bool read_some(std::size_t limit, std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return !ended_;
        char chunk[16384];
        std::size_t taken = 0;
        while (taken < limit) {
            const auto n = ::recv(fd_, chunk, std::min(sizeof chunk, limit - taken), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ended_ = true;
                break;
            }
            if (n < 0) break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
        }
        return !ended_;
    }

    // The next whole text message from what was read; a Close frame sets close_code.
    std::optional<std::string> next_message() {
        for (;;) {
            if (buffer_.size() - at_ < 2) return std::nullopt;
            const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + at_);
            const std::uint8_t opcode = p[0] & 0x0f;
            std::uint64_t length = p[1] & 0x7f;
            std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
            if (buffer_.size() - at_ < header) return std::nullopt;
            if (length == 126) length = std::uint64_t{p[2]} << 8 | p[3];
            if (length == 127) {
                length = 0;
                for (int i = 2; i < 10; ++i) length = length << 8 | p[i];
            }
            if (buffer_.size() - at_ < header + length) return std::nullopt;
            std::string payload = buffer_.substr(at_ + header, static_cast<std::size_t>(length));
            at_ += header + static_cast<std::size_t>(length);
            if (at_ > (1u << 20)) {  // keep the buffer from growing with what was read
                buffer_.erase(0, at_);
                at_ = 0;
            }
            if (opcode == 0x8) {
                close_code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8 |
                                                    static_cast<unsigned char>(payload[1]))
                                                 : 1005;
                ended_ = true;
                return std::nullopt;
            }
            if (opcode == 0x1) return payload;
        }
    }

    // Reads until a message holds `part`; none when the socket ends or `wait` passes.
    std::optional<std::string> read_until(std::string_view part, std::chrono::milliseconds wait = 10s) {
        const auto until = Clock::now() + wait;
        for (;;) {
            while (auto message = next_message()) {
                if (message->find(part) != std::string::npos) return message;
            }
            if (ended_ || Clock::now() >= until) return std::nullopt;
            read_some(1 << 20, 100ms);
        }
    }

    bool ended() const { return ended_; }
    int close_code = 0;

private:
    int fd_;
    bool upgraded_ = false;
    bool ended_ = false;
    std::string buffer_;
    std::size_t at_ = 0;
    std::mt19937_64 random_{std::random_device{}()};
    std::mutex write_mutex_;
};

struct Member {
    std::string name;
    std::string token;
};

std::optional<Member> register_member(std::uint16_t port, std::string name, std::string_view setup_token) {
    const auto body = setup_token.empty()
                          ? fmt::format(R"({{"username":"{}","password":"bench-passwort"}})", name)
                          : fmt::format(R"({{"username":"{}","password":"bench-passwort","setup_token":"{}"}})", name,
                                        setup_token);
    const auto answer = http(port, "POST", "/api/v1/auth/register", body);
    if (!answer || answer->first / 100 != 2) {
        std::fprintf(stderr, "registration of %s failed: %s\n", name.c_str(),
                     answer ? answer->second.c_str() : "no answer");
        return std::nullopt;
    }
    return Member{std::move(name), field_text(answer->second, "token")};
}

// hello, identify, ready; the ready text, or none.
std::optional<std::string> identify(Client& client, const Member& member) {
    if (!client.upgraded() || !client.read_until(R"("op":"hello")")) return std::nullopt;
    client.send_text(fmt::format(R"({{"op":"identify","d":{{"protocol_version":1,"token":"{}","intents":511}}}})",
                                 member.token));
    return client.read_until(R"("op":"ready")");
}

std::uint64_t lobby_of(const std::string& ready) {
    const auto at = ready.find(R"("name":"Lobby","kind":"voice")");
    const auto id = at == std::string::npos ? std::string::npos : ready.rfind(R"({"id":)", at);
    return id == std::string::npos ? 0 : std::strtoull(ready.c_str() + id + 6, nullptr, 10);
}

std::uint64_t user_of(const std::string& ready) {
    const auto at = ready.find(R"("user":)");
    return at == std::string::npos ? 0 : std::strtoull(ready.c_str() + at + 7, nullptr, 10);
}

double rss_mib(pid_t pid) {
    std::ifstream status{fmt::format("/proc/{}/status", pid)};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::strtoull(line.c_str() + 6, nullptr, 10)) / 1024;
    }
    return 0;
}

struct Outcome {
    double rss_start = 0;
    double rss_peak = 0;
    double rss_end = 0;
    std::optional<double> cut_at;  // the follower saw the leader's voice state cleared
    std::string leader_saw = "nothing: still connected";
    std::uint64_t pushed = 0;
    std::uint64_t acks = 0;
    std::uint64_t heartbeats = 0;
    double worst_ack_s = 0;
};

// A server binary started on a fresh data directory and loopback ports of its own, with an open
// join policy; stopped with SIGINT, its directory removed.
class Server {
public:
    explicit Server(const std::string& binary)
        : work_(fs::temp_directory_path() / fmt::format("slow_leader_{}", ::getpid())),
          port_(free_port(SOCK_STREAM)) {
        fs::remove_all(work_);
        fs::create_directories(work_);
        {
            std::ofstream config{work_ / "config.toml"};
            config << fmt::format(
                "bind = \"127.0.0.1:{}\"\ndata_dir = \"{}\"\nsetup_token_file = \"{}\"\njoin_policy = \"open\"\n"
                "log_level = \"warn\"\n\n[voice]\nbind = \"127.0.0.1:{}\"\n",
                port_, (work_ / "data").string(), (work_ / "setup-token").string(), free_port(SOCK_DGRAM));
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int log = ::open((work_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            const std::string config = (work_ / "config.toml").string();
            ::execl(binary.c_str(), binary.c_str(), config.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        for (int i = 0; i < 100 && !up_; ++i) {
            std::this_thread::sleep_for(100ms);
            const auto health = http(port_, "GET", "/health");
            up_ = health && health->first == 200;
        }
        std::getline(std::ifstream{work_ / "setup-token"}, setup_token_);
        if (!up_) std::fprintf(stderr, "server %s did not come up; its log was in %s\n", binary.c_str(), work_.c_str());
    }
    ~Server() {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        fs::remove_all(work_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool up() const { return up_; }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    // The first registration makes the owner.
    std::optional<Member> add_member(std::string name) {
        auto member = register_member(port_, std::move(name), setup_token_);
        setup_token_.clear();
        return member;
    }

private:
    fs::path work_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    bool up_ = false;
    std::string setup_token_;
};

// hello, identify, ready, and a join of the Lobby answered with `ready`; the identify's ready.
std::optional<std::string> identify_and_join(Client& client, const Member& member) {
    auto ready = identify(client, member);
    const auto lobby = ready ? lobby_of(*ready) : 0;
    if (lobby == 0 || !client.send_text(fmt::format(R"({{"op":"join_voice","d":{{"channel":{}}}}})", lobby)) ||
        !client.read_until(R"("kind":"ready")")) {
        return std::nullopt;
    }
    return ready;
}

// Each guest joins on a connection of its own and sends its key package, which the leader must
// relay before the next guest comes; `also` runs after each. The clients stay open in `joiners`.
template <class After>
bool hand_key_packages(int port, const std::vector<Member>& guests, Client& leader, const std::string& key_package,
                       const std::string& binary, std::vector<std::unique_ptr<Client>>& joiners, After also) {
    for (const auto& guest : guests) {
        auto& client = *joiners.emplace_back(std::make_unique<Client>(port));
        if (!identify_and_join(client, guest) || !client.send_text(key_package) ||
            !leader.read_until(R"("kind":"add_member")")) {
            std::fprintf(stderr, "%s could not join and hand its key package to the leader on %s\n",
                         guest.name.c_str(), binary.c_str());
            return false;
        }
        also();
    }
    return true;
}


std::optional<Outcome> run(const std::string& binary, int seconds, int rate) {
    Server server{binary};
    auto owner = server.up() ? server.add_member("chef") : std::nullopt;
    auto lea = owner ? server.add_member("lea") : std::nullopt;
    auto otto = lea ? server.add_member("otto") : std::nullopt;
    auto paul = otto ? server.add_member("paul") : std::nullopt;
    if (!paul) return std::nullopt;
    const auto port = server.port();
    const auto pid = server.pid();
    Outcome outcome;

    Client leader{port};
    Client follower{port};
    Client sender{port};
    // In this order: the leader makes the room's group, the follower comes next.
    const auto lea_ready = identify_and_join(leader, *lea);
    if (!lea_ready || !identify_and_join(follower, *otto) || !identify_and_join(sender, *paul)) {
        std::fprintf(stderr, "could not identify and join the voice channel on %s\n", binary.c_str());
        return std::nullopt;
    }
    const auto lobby = lobby_of(*lea_ready);
    const auto lea_user = user_of(*lea_ready);

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    const std::string heartbeat = R"({"op":"heartbeat","d":{}})";
    std::atomic<bool> stop{false};
    std::atomic<double> cut_at{-1};
    std::atomic<std::uint64_t> pushed{0};
    std::atomic<std::uint64_t> acks{0};
    std::atomic<std::uint64_t> heartbeats{0};
    std::atomic<double> worst_ack{0};
    std::atomic<double> heartbeat_sent_at{-1};
    std::string leader_saw;
    outcome.rss_start = rss_mib(pid);

    // The leader: 64 KiB every half second and a heartbeat every ten seconds; once the server has
    // cut it off, it reads on at full speed to learn how it ended.
    std::thread leader_thread{[&] {
        auto next_heartbeat = Clock::now() + 10s;
        while (!stop) {
            const bool cut = cut_at.load() >= 0;
            if (!leader.read_some(cut ? (1 << 20) : 64 * 1024, cut ? 100ms : 0ms)) break;
            while (leader.next_message()) {
            }
            if (leader.ended()) break;
            if (cut) continue;
            if (Clock::now() >= next_heartbeat) {
                leader.send_text(heartbeat);
                next_heartbeat += 10s;
            }
            std::this_thread::sleep_for(500ms);
        }
        while (leader.next_message()) {
        }
        leader_saw = leader.close_code ? fmt::format("Close {} at {:.1f} s", leader.close_code, seconds_since(start))
                     : leader.ended() ? fmt::format("socket ended at {:.1f} s", seconds_since(start))
                                      : "nothing: still connected";
    }};
    // The follower reads everything and watches for the leader's voice state to be cleared.
    std::thread follower_thread{[&] {
        const auto cleared = fmt::format(R"("user":{},"channel":null)", lea_user);
        auto next_heartbeat = Clock::now() + 10s;
        while (!stop && follower.read_some(1 << 20, 100ms)) {
            while (auto message = follower.next_message()) {
                if (cut_at.load() < 0 && message->find("voice_state_changed") != std::string::npos &&
                    message->find(cleared) != std::string::npos) {
                    cut_at = seconds_since(start);
                }
            }
            if (Clock::now() >= next_heartbeat) {
                follower.send_text(heartbeat);
                next_heartbeat += 10s;
            }
        }
    }};
    // The sender's answers: how long each heartbeat waited for its ack.
    std::thread sender_reader{[&] {
        while (!stop && sender.read_some(1 << 20, 100ms)) {
            while (auto message = sender.next_message()) {
                if (!message->starts_with(R"({"op":"heartbeat_ack")")) continue;
                ++acks;
                const double waited = seconds_since(start) - heartbeat_sent_at.load();
                if (waited > worst_ack.load()) worst_ack = waited;
            }
        }
    }};
    // The sender: key packages at the rate asked for, a heartbeat every second.
    std::thread sender_thread{[&] {
        const auto push = fmt::format(R"({{"op":"voice_key_package","d":{{"channel":{},"key_package":"{}"}}}})", lobby,
                                      std::string(61440, 'A'));
        auto next_heartbeat = Clock::now() + 1s;
        for (std::uint64_t i = 0; Clock::now() < end && !stop; ++i) {
            if (rate > 0) std::this_thread::sleep_until(start + i * std::chrono::nanoseconds(1'000'000'000 / rate));
            if (!sender.send_text(push)) break;
            ++pushed;
            if (Clock::now() >= next_heartbeat) {
                heartbeat_sent_at = seconds_since(start);
                sender.send_text(heartbeat);
                ++heartbeats;
                next_heartbeat += 1s;
            }
        }
    }};

    std::printf("%6s %10s %10s  %s\n", "t (s)", "RSS (MiB)", "pushed", "leader");
    for (int t = 1; t <= seconds; ++t) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        const double rss = rss_mib(pid);
        outcome.rss_peak = std::max(outcome.rss_peak, rss);
        const double cut = cut_at.load();
        std::printf("%6d %10.1f %10llu  %s\n", t, rss, static_cast<unsigned long long>(pushed.load()),
                    cut >= 0 ? fmt::format("cut off at {:.1f} s", cut).c_str() : "served");
        std::fflush(stdout);
    }
    sender_thread.join();
    // A moment for the leader to read how it ended, once cut off.
    if (cut_at.load() >= 0) std::this_thread::sleep_for(2s);
    outcome.rss_end = rss_mib(pid);
    stop = true;
    leader_thread.join();
    follower_thread.join();
    sender_reader.join();
    if (cut_at.load() >= 0) outcome.cut_at = cut_at.load();
    outcome.leader_saw = leader_saw;
    outcome.pushed = pushed;
    outcome.acks = acks;
    outcome.heartbeats = heartbeats;
    outcome.worst_ack_s = worst_ack;
    return outcome;
}

struct Handover {
    std::size_t waiting = 0;
    std::size_t late = 0;       // key packages sent while the hand-over streams in
    std::size_t delivered = 0;  // add_member messages the new leader read
    std::string ended = "still connected";
    double seconds = 0;  // from the leave to the last add_member, or to the end
    double rss_before = 0;
    double rss_peak = 0;
};

// The key packages sent while a hand-over streams in, and the pace of the new leader's reading.
constexpr std::size_t kLateKeyPackages = 20;
constexpr auto kLateEvery = 200ms;
constexpr std::size_t kReadSlice = 64 * 1024;
constexpr auto kReadPause = 60ms;  // a slice every 60 ms: about 1 MB/s

// The leader of a room leaves while `waiting` members wait with 47 KiB key packages that it never
// welcomed; the next member reads as a fair link does, about 1 MB/s, while kLateKeyPackages more
// members send theirs, one every 0.2 s. How much of it all reaches the new leader, and whether it
// stays connected.
std::optional<Handover> handover(const std::string& binary, std::size_t waiting) {
    Server server{binary};
    auto owner = server.up() ? server.add_member("chef") : std::nullopt;
    auto lea = owner ? server.add_member("lea") : std::nullopt;
    auto otto = lea ? server.add_member("otto") : std::nullopt;
    if (!otto) return std::nullopt;
    // Everyone is registered first: the unit drops a participant that stays silent for 15 s, and
    // these clients never speak, so the room must fill faster than that.
    std::vector<Member> guests;
    std::vector<Member> late;
    for (std::size_t i = 0; i < waiting + kLateKeyPackages; ++i) {
        auto member = server.add_member(fmt::format("{}{}", i < waiting ? "gast" : "spaet", i));
        if (!member) return std::nullopt;
        (i < waiting ? guests : late).push_back(std::move(*member));
    }
    Client leader{server.port()};
    Client next{server.port()};
    const auto lea_ready = identify_and_join(leader, *lea);
    if (!lea_ready || !identify_and_join(next, *otto)) return std::nullopt;
    const auto lobby = lobby_of(*lea_ready);
    const auto key_package = fmt::format(R"({{"op":"voice_key_package","d":{{"channel":{},"key_package":"{}"}}}})",
                                         lobby, std::string(64172, 'A'));  // base64 of 47 KiB
    std::vector<std::unique_ptr<Client>> joiners;
    const bool handed = hand_key_packages(server.port(), guests, leader, key_package, binary, joiners, [&] {
        next.read_some(1 << 20, 0ms);  // the follower keeps up too
        while (next.next_message()) {
        }
    });
    if (!handed) return std::nullopt;
    // In the room, their key packages not yet sent.
    std::vector<std::unique_ptr<Client>> late_clients;
    for (const auto& member : late) {
        auto& client = *late_clients.emplace_back(std::make_unique<Client>(server.port()));
        if (!identify_and_join(client, member)) return std::nullopt;
    }
    next.read_some(1 << 20, 100ms);
    while (next.next_message()) {
    }

    Handover outcome;
    outcome.waiting = waiting;
    outcome.late = late_clients.size();
    outcome.rss_before = rss_mib(server.pid());
    outcome.rss_peak = outcome.rss_before;
    const auto start = Clock::now();
    leader.send_text(R"({"op":"leave_voice"})");
    std::thread late_sender{[&] {
        for (auto& client : late_clients) {
            std::this_thread::sleep_for(kLateEvery);
            client->send_text(key_package);
        }
    }};
    const std::size_t expected = waiting + late_clients.size();
    const auto until = start + 30s;
    auto count = [&] {
        while (auto message = next.next_message()) {
            if (message->find(R"("kind":"add_member")") != std::string::npos) ++outcome.delivered;
        }
    };
    while (outcome.delivered < expected && Clock::now() < until) {
        count();
        if (next.ended() || !next.read_some(kReadSlice, 50ms)) break;
        outcome.rss_peak = std::max(outcome.rss_peak, rss_mib(server.pid()));
        std::this_thread::sleep_for(kReadPause);
    }
    count();
    outcome.seconds = seconds_since(start);
    late_sender.join();
    if (next.ended()) {
        outcome.ended = next.close_code ? fmt::format("closed with {}", next.close_code) : "socket ended";
    } else if (!next.send_text(R"({"op":"heartbeat","d":{}})") || !next.read_until(R"({"op":"heartbeat_ack")")) {
        outcome.ended = next.close_code ? fmt::format("closed with {}", next.close_code) : "no heartbeat answer";
    }
    outcome.rss_peak = std::max(outcome.rss_peak, rss_mib(server.pid()));
    return outcome;
}

struct Stuck {
    double rss_before = 0;
    double rss_peak = 0;
    double rss_after = 0;
};

// Leaders in turn that never read, each handed the room's waiting key packages.
std::optional<Stuck> stuck_leaders(const std::string& binary, std::size_t stuck, std::size_t waiting) {
    Server server{binary};
    auto owner = server.up() ? server.add_member("chef") : std::nullopt;
    auto lea = owner ? server.add_member("lea") : std::nullopt;
    if (!lea) return std::nullopt;
    // Registered first, as for the hand-over: silent participants are dropped after 15 s.
    std::vector<Member> stuck_members;
    std::vector<Member> guests;
    for (std::size_t i = 0; i < stuck + waiting; ++i) {
        auto member = server.add_member(fmt::format("{}{}", i < stuck ? "stumm" : "gast", i));
        if (!member) return std::nullopt;
        (i < stuck ? stuck_members : guests).push_back(std::move(*member));
    }
    Client leader{server.port()};
    const auto lea_ready = identify_and_join(leader, *lea);
    if (!lea_ready) return std::nullopt;
    const auto lobby = lobby_of(*lea_ready);
    std::vector<std::unique_ptr<Client>> stuck_clients;
    for (const auto& member : stuck_members) {
        auto& client = *stuck_clients.emplace_back(std::make_unique<Client>(server.port(), 4096));
        if (!identify_and_join(client, member)) return std::nullopt;
    }
    const auto key_package = fmt::format(R"({{"op":"voice_key_package","d":{{"channel":{},"key_package":"{}"}}}})",
                                         lobby, std::string(61440, 'A'));  // base64 of 45 KiB: 60 KB a relay
    std::vector<std::unique_ptr<Client>> joiners;
    if (!hand_key_packages(server.port(), guests, leader, key_package, binary, joiners, [] {})) return std::nullopt;

    Stuck outcome;
    outcome.rss_before = rss_mib(server.pid());
    outcome.rss_peak = outcome.rss_before;
    leader.send_text(R"({"op":"leave_voice"})");
    std::vector<std::unique_ptr<Client>> returned;
    for (const auto& member : stuck_members) {
        std::this_thread::sleep_for(300ms);  // the hand-over reaches the stuck leader
        outcome.rss_peak = std::max(outcome.rss_peak, rss_mib(server.pid()));
        auto& client = *returned.emplace_back(std::make_unique<Client>(server.port()));
        if (!identify_and_join(client, member)) return std::nullopt;
    }
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        outcome.rss_peak = std::max(outcome.rss_peak, rss_mib(server.pid()));
    }
    outcome.rss_after = rss_mib(server.pid());
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    int rate = 200;
    int waiting = 0;
    int stuck = 0;
    std::vector<std::string> binaries;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (arg == "--rate" && i + 1 < argc) {
            rate = std::atoi(argv[++i]);
        } else if (arg == "--handover" && i + 1 < argc) {
            waiting = std::atoi(argv[++i]);
        } else if (arg == "--stuck" && i + 2 < argc) {
            stuck = std::atoi(argv[++i]);
            waiting = std::atoi(argv[++i]);
        } else {
            binaries.emplace_back(arg);
        }
    }
    if (binaries.empty() || seconds <= 0 || rate < 0 || waiting < 0 || stuck < 0 || (stuck > 0 && waiting == 0)) {
        std::fprintf(stderr,
                     "usage: slow_leader [--seconds N=30] [--rate R=200, 0: unpaced] BINARY [BINARY ...]\n"
                     "       slow_leader --handover WAITING BINARY [BINARY ...]\n"
                     "       slow_leader --stuck STUCK WAITING BINARY [BINARY ...]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (stuck > 0) {
        for (const auto& binary : binaries) {
            const auto o = stuck_leaders(binary, static_cast<std::size_t>(stuck), static_cast<std::size_t>(waiting));
            if (!o) return 1;
            std::printf("%s\n  %d leaders in turn that never read, %d key packages of 60 KB waiting: RSS %.1f MiB "
                        "before, %.1f peak (+%.1f), %.1f after (+%.1f)\n",
                        binary.c_str(), stuck, waiting, o->rss_before, o->rss_peak, o->rss_peak - o->rss_before,
                        o->rss_after, o->rss_after - o->rss_before);
        }
        return 0;
    }
    if (waiting > 0) {
        for (const auto& binary : binaries) {
            const auto o = handover(binary, static_cast<std::size_t>(waiting));
            if (!o) return 1;
            std::printf("%s\n  hand-over of %zu key packages of 47 KiB read at about 1 MB/s, %zu more sent meanwhile: "
                        "%zu of %zu delivered in %.2f s, the new leader %s\n"
                        "  RSS %.1f MiB before, %.1f peak (+%.1f)\n",
                        binary.c_str(), o->waiting, o->late, o->delivered, o->waiting + o->late, o->seconds,
                        o->ended.c_str(), o->rss_before, o->rss_peak, o->rss_peak - o->rss_before);
        }
        return 0;
    }
    std::vector<std::pair<std::string, Outcome>> outcomes;
    for (const auto& binary : binaries) {
        std::printf("== %s: %d s, %s\n", binary.c_str(), seconds,
                    rate > 0 ? fmt::format("{} key packages of 60 KB per second", rate).c_str()
                             : "key packages of 60 KB as fast as they go");
        auto outcome = run(binary, seconds, rate);
        if (!outcome) return 1;
        outcomes.emplace_back(binary, *outcome);
    }
    std::printf("\n");
    for (const auto& [binary, o] : outcomes) {
        std::printf("%s\n  RSS %.1f MiB at start, %.1f peak, %.1f at the end (+%.1f)\n", binary.c_str(), o.rss_start,
                    o.rss_peak, o.rss_end, o.rss_peak - o.rss_start);
        std::printf("  leader: %s; the leader itself saw: %s\n",
                    o.cut_at ? fmt::format("cut off at {:.1f} s", *o.cut_at).c_str() : "never cut off",
                    o.leader_saw.c_str());
        std::printf("  sender: %llu key packages, %llu of %llu heartbeats answered, the slowest after %.2f s\n",
                    static_cast<unsigned long long>(o.pushed), static_cast<unsigned long long>(o.acks),
                    static_cast<unsigned long long>(o.heartbeats), o.worst_ack_s);
    }
    return 0;
}
