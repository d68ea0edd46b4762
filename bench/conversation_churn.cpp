// What a view-changing event costs in a community that is large in connections and channels but
// whose events concern two members only. Against each given server binary in turn: CHANNELS
// channels with OVERRIDES permission overrides each (role and member entries), MEMBERS members
// holding two of four roles, CONNECTIONS gateway connections dealt over those members, all of them
// read by one poll loop that answers heartbeats so that no connection lags. None of those members
// takes part in a conversation: one further ordinary member creates a conversation with one other
// member and leaves it, CONVERSATIONS times, from THREADS threads at once. The conversations stay
// (the other member remains in each), so the community grows with them.
//
//   conversation_churn [--connections 300] [--members 30] [--channels 300] [--overrides 4]
//                      [--conversations 8000] [--threads 4] [--window 1000] [--wrap "CMD ARGS"]
//                      [--hold SECONDS] [--no-pacing] BINARY [BINARY ...]
//
// Prints per binary one row per WINDOW create-and-leaves: the server's CPU time (user + system of
// all its threads) per create-and-leave within the window, the wall time per create-and-leave and
// the server's resident memory at the window's end against the memory before the first one. Each
// binary is started on a fresh data directory with loopback ports of its own and stopped with
// SIGINT. --wrap runs the binary under a command (e.g. --wrap "heaptrack -o /tmp/churn"); the
// figures are then taken of the server process below the wrapper. --hold keeps each server up
// for that long after its last create-and-leave, with its connections open, and prints its
// process id, so that it can be looked at (its allocator's state, say) before it stops.
// --no-pacing lets the create-and-leaves run ahead of the connections (see below): a server
// that cannot keep up then cuts them off.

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
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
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

// Flags of the permission set, as the server numbers them.
constexpr std::uint64_t kViewChannel = 1u << 0;
constexpr std::uint64_t kSendMessages = 1u << 2;
constexpr std::uint64_t kAddReactions = 1u << 3;

// Pacing. Each connection works through every event in order on the server's side, and one that
// falls the broadcast's 1 024 events behind is cut off, after which it costs nothing: so after
// every kMarkEvery create-and-leaves a message in the channel all members see marks the count,
// and no create-and-leave starts more than kAhead beyond the mark that every open connection has
// read. The marks' own cost (one message to every connection per kMarkEvery) is in the figures.
constexpr int kMarkEvery = 50;
constexpr int kAhead = 300;
constexpr std::string_view kMarkText = "takt-";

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

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
    timeval timeout{30, 0};  // a server that stops answering must not hang the run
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

struct Answer {
    int status = 0;
    std::string body;
};

// HTTP/1.1 requests over one kept-alive connection, opened again when the server closed it: a
// fresh connection per request would add the accept and the handshake to the server's CPU.
class Http {
public:
    explicit Http(std::uint16_t port) : port_(port) {}
    ~Http() { drop(); }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    std::optional<Answer> request(std::string_view method, std::string_view path, std::string_view body = {},
                                  std::string_view token = {}) {
        const auto text = fmt::format(
            "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
            method, path, token.empty() ? std::string{} : fmt::format("Authorization: Bearer {}\r\n", token),
            body.size(), body);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) fd_ = connect_to(port_);
            if (fd_ < 0) return std::nullopt;
            if (write_all(fd_, text)) {
                if (auto answer = read_answer()) return answer;
            }
            drop();  // closed by the server between two requests: once more on a new connection
        }
        return std::nullopt;
    }

private:
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    bool fill() {
        char chunk[16384];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::optional<Answer> read_answer() {
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        if (buffer_.size() < 12) return std::nullopt;
        Answer answer;
        answer.status = std::atoi(buffer_.c_str() + 9);
        std::string head = buffer_.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t length = 0;
        if (const auto at = head.find("content-length:"); at != std::string::npos) {
            length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        }
        const bool close = head.find("connection: close") != std::string::npos;
        while (buffer_.size() < head_end + 4 + length) {
            if (!fill()) return std::nullopt;
        }
        answer.body = buffer_.substr(head_end + 4, length);
        buffer_.erase(0, head_end + 4 + length);
        if (close) drop();
        return answer;
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

std::uint64_t field_number(std::string_view json, std::string_view key) {
    const auto marker = fmt::format(R"("{}":)", key);
    const auto at = json.find(marker);
    return at == std::string_view::npos ? 0 : std::strtoull(json.data() + at + marker.size(), nullptr, 10);
}

// The id of the channel of that name in a ready, or 0.
std::uint64_t channel_named(std::string_view ready, std::string_view name) {
    const auto at = ready.find(fmt::format(R"("name":"{}")", name));
    const auto id = at == std::string_view::npos ? std::string_view::npos : ready.rfind(R"({"id":)", at);
    return id == std::string_view::npos ? 0 : std::strtoull(ready.data() + id + 6, nullptr, 10);
}

std::string field_text(std::string_view json, std::string_view key) {
    const auto marker = fmt::format(R"("{}":")", key);
    const auto at = json.find(marker);
    if (at == std::string_view::npos) return {};
    const auto from = at + marker.size();
    return std::string{json.substr(from, json.find('"', from) - from)};
}

// A WebSocket client on a plain non-blocking socket, read by the poll loop: it takes the frames
// apart only as far as counting messages and noticing a Close.
class Gateway {
public:
    explicit Gateway(std::uint16_t port) : fd_(connect_to(port)) {
        if (fd_ < 0) return;
        write_all(fd_, "GET /gateway HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
        upgraded_ = head.starts_with("HTTP/1.1 101");
    }
    ~Gateway() {
        if (fd_ >= 0) ::close(fd_);
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    int fd() const { return fd_; }
    bool ended() const { return ended_; }

    bool send_text(std::string_view text) {
        std::string frame;
        frame.push_back(static_cast<char>(0x81));
        const auto n = text.size();
        if (n < 126) {
            frame.push_back(static_cast<char>(0x80 | n));
        } else {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(n >> 8));
            frame.push_back(static_cast<char>(n & 0xff));
        }
        const auto key = static_cast<std::uint32_t>(random_());
        const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                              static_cast<char>(key >> 8), static_cast<char>(key)};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i & 3]));
        return write_all(fd_, frame);
    }

    // Blocking, for the setup: hello, identify, ready; the ready text, or none.
    std::optional<std::string> identify(std::string_view token) {
        if (!upgraded_ || !wait_for(R"("op":"hello")")) return std::nullopt;
        send_text(fmt::format(R"({{"op":"identify","d":{{"protocol_version":1,"token":"{}","intents":511}}}})",
                              token));
        auto ready = wait_for(R"("op":"ready")");
        if (ready) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return ready;
    }

    // Takes what the socket holds; counts whole messages, drops their payload.
    void drain() {
        char chunk[65536];
        for (;;) {
            const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ended_ = true;
                return;
            }
            if (n < 0) return;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            while (auto message = next_message()) {
                ++messages;
                if (message->starts_with(R"({"op":"heartbeat_ack")")) ++acks;
                if (const auto at = message->find(kMarkText); at != std::string::npos) {
                    mark = std::max<std::uint64_t>(mark, std::strtoull(message->c_str() + at + kMarkText.size(), nullptr, 10));
                }
            }
            if (ended_) return;
        }
    }

    std::uint64_t messages = 0;
    std::uint64_t acks = 0;
    std::uint64_t mark = 0;  // the newest pacing mark read
    int close_code = 0;

private:
    std::optional<std::string> wait_for(std::string_view part) {
        const auto until = Clock::now() + 30s;
        char chunk[65536];
        while (Clock::now() < until) {
            while (auto message = next_message()) {
                if (message->find(part) != std::string::npos) return message;
            }
            if (ended_) return std::nullopt;
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    std::optional<std::string> next_message() {
        for (;;) {
            if (buffer_.size() - at_ < 2) return std::nullopt;
            const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + at_);
            const std::uint8_t opcode = p[0] & 0x0f;
            std::uint64_t length = p[1] & 0x7f;
            const std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
            if (buffer_.size() - at_ < header) return std::nullopt;
            if (length == 126) length = std::uint64_t{p[2]} << 8 | p[3];
            if (length == 127) {
                length = 0;
                for (int i = 2; i < 10; ++i) length = length << 8 | p[i];
            }
            if (buffer_.size() - at_ < header + length) return std::nullopt;
            std::string payload = buffer_.substr(at_ + header, static_cast<std::size_t>(length));
            at_ += header + static_cast<std::size_t>(length);
            if (at_ == buffer_.size() || at_ > (1u << 20)) {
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

    int fd_;
    bool upgraded_ = false;
    bool ended_ = false;
    std::string buffer_;
    std::size_t at_ = 0;
    std::mt19937_64 random_{std::random_device{}()};
};

struct Member {
    std::string token;
    std::uint64_t user = 0;
};

double rss_mib(pid_t pid) {
    std::ifstream status{fmt::format("/proc/{}/status", pid)};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::strtoull(line.c_str() + 6, nullptr, 10)) / 1024;
    }
    return 0;
}

// User plus system time of all the process's threads, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat{fmt::format("/proc/{}/stat", pid)};
    std::string text{std::istreambuf_iterator<char>{stat}, {}};
    const auto after_name = text.rfind(')');
    if (after_name == std::string::npos) return 0;
    std::istringstream fields{text.substr(after_name + 2)};
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {  // the state is field 3; utime 14, stime 15
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process below `pid` (itself included) that runs `binary`, or none.
std::optional<pid_t> find_below(pid_t pid, const fs::path& binary) {
    std::error_code error;
    if (fs::equivalent(fs::read_symlink(fmt::format("/proc/{}/exe", pid), error), binary, error)) return pid;
    std::ifstream children{fmt::format("/proc/{}/task/{}/children", pid, pid)};
    for (long child = 0; children >> child;) {
        if (auto found = find_below(static_cast<pid_t>(child), binary)) return found;
    }
    return std::nullopt;
}

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in{text};
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A server binary started on a fresh data directory and loopback ports of its own, with an open
// join policy, possibly below a wrapping command; stopped with SIGINT, its directory removed.
class Server {
public:
    Server(const std::string& binary, const std::string& wrap)
        : work_(fs::temp_directory_path() / fmt::format("conversation_churn_{}", ::getpid())),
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
        std::vector<std::string> command = split_words(wrap);
        command.push_back(binary);
        command.push_back((work_ / "config.toml").string());
        launched_ = ::fork();
        if (launched_ == 0) {
            const int log = ::open((work_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            std::vector<char*> argv;
            for (auto& word : command) argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            std::_Exit(127);
        }
        pid_ = launched_;
        Http http{port_};
        for (int i = 0; i < 600 && !up_; ++i) {
            std::this_thread::sleep_for(100ms);
            const auto health = http.request("GET", "/health");
            up_ = health && health->status == 200;
        }
        // Below a wrapper the figures are the server's own, not the wrapper's.
        if (!wrap.empty()) {
            const auto found = find_below(launched_, fs::canonical(binary));
            if (!found) up_ = false;
            pid_ = found.value_or(launched_);
        }
        std::getline(std::ifstream{work_ / "setup-token"}, setup_token_);
        if (!up_) std::fprintf(stderr, "server %s did not come up; its log is in %s\n", binary.c_str(), work_.c_str());
    }
    ~Server() {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(launched_, &status, 0);
        if (up_) fs::remove_all(work_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool up() const { return up_; }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

    // The first registration makes the owner.
    std::optional<Member> add_member(Http& http, const std::string& name) {
        const auto body = setup_token_.empty()
                              ? fmt::format(R"({{"username":"{}","password":"bench-passwort"}})", name)
                              : fmt::format(R"({{"username":"{}","password":"bench-passwort","setup_token":"{}"}})",
                                            name, setup_token_);
        const auto answer = http.request("POST", "/api/v1/auth/register", body);
        if (!answer || answer->status / 100 != 2) {
            std::fprintf(stderr, "registration of %s failed: %s\n", name.c_str(),
                         answer ? answer->body.c_str() : "no answer");
            return std::nullopt;
        }
        setup_token_.clear();
        return Member{field_text(answer->body, "token"), field_number(answer->body, "user")};
    }

private:
    fs::path work_;
    std::uint16_t port_;
    pid_t launched_ = -1;
    pid_t pid_ = -1;
    bool up_ = false;
    std::string setup_token_;
};

struct Options {
    int connections = 300;
    int members = 30;
    int channels = 300;
    int overrides = 4;
    int conversations = 8000;
    int threads = 4;
    int window = 1000;
    int hold = 0;
    bool paced = true;
    std::string wrap;
};

struct Row {
    int done = 0;  // create-and-leaves at the sample
    double cpu = 0;
    double wall = 0;
    double rss = 0;
};

struct Outcome {
    double setup_seconds = 0;
    Row start;
    std::vector<Row> rows;
    int failed = 0;
    int unpaced = 0;  // create-and-leaves that gave up waiting for the connections
    std::string first_failure;
    int connections_alive = 0;
    std::uint64_t messages = 0;
    std::uint64_t acks = 0;
    std::uint64_t heartbeats = 0;
    std::optional<double> rss_held;
};

// Expects a 2xx answer; prints what went wrong otherwise.
std::optional<Answer> expect(Http& http, std::string_view what, std::string_view method, std::string_view path,
                             std::string_view body, std::string_view token) {
    auto answer = http.request(method, path, body, token);
    if (!answer || answer->status / 100 != 2) {
        std::fprintf(stderr, "%.*s failed: %d %s\n", static_cast<int>(what.size()), what.data(),
                     answer ? answer->status : 0, answer ? answer->body.c_str() : "no answer");
        return std::nullopt;
    }
    return answer;
}

// The i-th override of a channel: role and member entries in turn, of roles the members hold and
// of members who are connected, so that each connection's view depends on them.
std::string override_entry(int channel, int i, const std::vector<std::uint64_t>& roles,
                           const std::vector<Member>& members) {
    const auto role = [&](int k) { return roles[static_cast<std::size_t>(k) % roles.size()]; };
    const auto member = [&](int k) { return members[static_cast<std::size_t>(k) % members.size()].user; };
    switch (i % 4) {
        case 0:
            return fmt::format(R"({{"target":{{"type":"role","id":{}}},"allow":{},"deny":0}})", role(channel + i),
                               kViewChannel | kSendMessages);
        case 1:
            return fmt::format(R"({{"target":{{"type":"role","id":{}}},"allow":0,"deny":{}}})", role(channel + i),
                               kSendMessages);
        case 2:
            return fmt::format(R"({{"target":{{"type":"member","id":{}}},"allow":{},"deny":0}})",
                               member(channel + i), kViewChannel | kAddReactions);
        default:
            return fmt::format(R"({{"target":{{"type":"member","id":{}}},"allow":0,"deny":{}}})",
                               member(channel * 7 + i), kViewChannel);
    }
}

std::optional<Outcome> run(const std::string& binary, const Options& o) {
    const auto setup_start = Clock::now();
    Server server{binary, o.wrap};
    if (!server.up()) return std::nullopt;
    Http http{server.port()};
    const auto owner = server.add_member(http, "chef");
    if (!owner) return std::nullopt;

    std::vector<std::uint64_t> roles;
    for (int i = 0; i < 4; ++i) {
        const auto answer = expect(http, "role creation", "POST", "/api/v1/roles",
                                   fmt::format(R"({{"name":"rolle{}","position":{},"permissions":0}})", i, i + 1),
                                   owner->token);
        if (!answer) return std::nullopt;
        roles.push_back(field_number(answer->body, "id"));
    }
    std::vector<Member> members;
    for (int i = 0; i < o.members; ++i) {
        auto member = server.add_member(http, fmt::format("mitglied{}", i));
        if (!member) return std::nullopt;
        for (const int k : {i, i + 1}) {
            if (!expect(http, "role assignment", "POST", fmt::format("/api/v1/members/{}/roles", member->user),
                        fmt::format(R"({{"role":{}}})", roles[static_cast<std::size_t>(k) % roles.size()]),
                        owner->token)) {
                return std::nullopt;
            }
        }
        members.push_back(std::move(*member));
    }
    const auto creator = server.add_member(http, "erzeuger");
    const auto partner = server.add_member(http, "partner");
    if (!creator || !partner) return std::nullopt;
    for (int c = 0; c < o.channels; ++c) {
        std::string overrides;
        for (int i = 0; i < o.overrides; ++i) {
            if (i > 0) overrides += ',';
            overrides += override_entry(c, i, roles, members);
        }
        if (!expect(http, "channel creation", "POST", "/api/v1/channels",
                    fmt::format(R"({{"name":"kanal{}","kind":"text","overrides":[{}]}})", c, overrides),
                    owner->token)) {
            return std::nullopt;
        }
    }
    const auto device = expect(http, "device registration", "POST", "/api/v1/devices",
                               R"({"signature_key":"YmVuY2gtc2lnbmF0dXJl"})", creator->token);
    if (!device) return std::nullopt;
    const auto device_id = field_number(device->body, "id");

    std::vector<std::unique_ptr<Gateway>> gateways;
    std::uint64_t marks_channel = 0;
    for (int i = 0; i < o.connections; ++i) {
        auto& gateway = *gateways.emplace_back(std::make_unique<Gateway>(server.port()));
        const auto ready = gateway.identify(members[static_cast<std::size_t>(i) % members.size()].token);
        if (!ready) {
            std::fprintf(stderr, "connection %d could not identify on %s\n", i, binary.c_str());
            return std::nullopt;
        }
        if (i == 0) marks_channel = channel_named(*ready, "allgemein");
    }
    if (marks_channel == 0) {
        std::fprintf(stderr, "no channel \"allgemein\" in the ready of %s\n", binary.c_str());
        return std::nullopt;
    }

    // One thread reads every connection as it comes and sends each a heartbeat every 20 seconds,
    // spread over the connections, well inside the server's 30-second interval.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> heartbeats{0};
    std::atomic<std::uint64_t> marked{0};  // the newest mark every open connection has read
    std::thread reader{[&] {
        std::vector<pollfd> fds;
        for (const auto& gateway : gateways) fds.push_back({gateway->fd(), POLLIN, 0});
        const auto start = Clock::now();
        std::vector<Clock::time_point> next_heartbeat;
        for (std::size_t i = 0; i < gateways.size(); ++i) {
            next_heartbeat.push_back(start + std::chrono::milliseconds(20000 * static_cast<long>(i) / static_cast<long>(gateways.size())));
        }
        const std::string heartbeat = R"({"op":"heartbeat","d":{}})";
        while (!stop) {
            ::poll(fds.data(), fds.size(), 50);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < gateways.size(); ++i) {
                auto& gateway = *gateways[i];
                if (gateway.ended()) {
                    fds[i].fd = -1;
                    continue;
                }
                if (fds[i].revents != 0) gateway.drain();
                if (now >= next_heartbeat[i] && !gateway.ended()) {
                    gateway.send_text(heartbeat);
                    ++heartbeats;
                    next_heartbeat[i] += 20s;
                }
            }
            std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
            for (const auto& gateway : gateways) {
                if (!gateway->ended()) lowest = std::min(lowest, gateway->mark);
            }
            marked = lowest;
        }
    }};

    Outcome outcome;
    outcome.setup_seconds = seconds_since(setup_start);
    std::this_thread::sleep_for(2s);  // the identifies' work settles
    const auto pid = server.pid();
    const auto churn_start = Clock::now();
    outcome.start = Row{0, cpu_seconds(pid), 0, rss_mib(pid)};

    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<int> unpaced{0};
    std::mutex mutex;
    const auto sample = [&](int count) {
        Row row{count, cpu_seconds(pid), seconds_since(churn_start), rss_mib(pid)};
        std::lock_guard lock{mutex};
        outcome.rows.push_back(row);
    };
    const auto create = fmt::format(R"({{"members":[{}],"device":{}}})", partner->user, device_id);
    std::vector<std::thread> workers;
    for (int t = 0; t < o.threads; ++t) {
        workers.emplace_back([&] {
            Http client{server.port()};
            Http marker{server.port()};
            for (;;) {
                const int n = next++;
                if (n >= o.conversations) break;
                const auto waiting = Clock::now();
                while (o.paced && n >= kAhead && marked.load() <= static_cast<std::uint64_t>(n - kAhead) &&
                       seconds_since(waiting) < 60) {
                    std::this_thread::sleep_for(200us);
                }
                if (seconds_since(waiting) >= 60) ++unpaced;
                const auto created = client.request("POST", "/api/v1/conversations", create, creator->token);
                const auto id = created && created->status == 201 ? field_number(created->body, "id") : 0;
                const auto left =
                    id == 0 ? std::nullopt
                            : client.request("DELETE", fmt::format("/api/v1/conversations/{}/members/me", id), {},
                                             creator->token);
                if (!left || left->status != 204) {
                    std::lock_guard lock{mutex};
                    if (outcome.failed++ == 0) {
                        const auto& failed = id == 0 ? created : left;
                        outcome.first_failure = failed ? fmt::format("{} {}", failed->status, failed->body) : "no answer";
                    }
                }
                const int count = ++done;
                if (count % o.window == 0 || count == o.conversations) sample(count);
                if (count % kMarkEvery == 0) {
                    marker.request("POST", fmt::format("/api/v1/channels/{}/messages", marks_channel),
                                   fmt::format(R"({{"content":"{}{}"}})", kMarkText, count), owner->token);
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    outcome.unpaced = unpaced;
    std::this_thread::sleep_for(1s);  // the last dispatches reach the connections
    if (o.hold > 0) {
        std::fprintf(stderr, "server %d held for %d s, RSS %.1f MiB\n", static_cast<int>(pid), o.hold, rss_mib(pid));
        std::this_thread::sleep_for(std::chrono::seconds(o.hold));
        outcome.rss_held = rss_mib(pid);
    }
    stop = true;
    reader.join();
    std::sort(outcome.rows.begin(), outcome.rows.end(), [](const Row& a, const Row& b) { return a.done < b.done; });
    for (const auto& gateway : gateways) {
        if (!gateway->ended()) ++outcome.connections_alive;
        outcome.messages += gateway->messages;
        outcome.acks += gateway->acks;
    }
    outcome.heartbeats = heartbeats;
    return outcome;
}

void print(const std::string& binary, const Options& o, const Outcome& outcome) {
    std::printf("\n== %s\n", binary.c_str());
    std::printf("   %d connections of %d members (in no conversation), %d channels with %d overrides each; "
                "%d create-and-leaves on %d threads%s; setup took %.1f s\n",
                o.connections, o.members, o.channels, o.overrides, o.conversations, o.threads,
                o.paced ? "" : ", NOT paced", outcome.setup_seconds);
    std::printf("   %-15s %14s %14s %10s %10s\n", "conversations", "CPU ms/op", "wall ms/op", "RSS MiB", "RSS +MiB");
    std::printf("   %-15s %14s %14s %10.1f %10s\n", "before", "", "", outcome.start.rss, "");
    Row previous = outcome.start;
    for (const auto& row : outcome.rows) {
        const int ops = row.done - previous.done;
        if (ops <= 0) continue;
        std::printf("   %-15s %14.2f %14.2f %10.1f %+10.1f\n", fmt::format("{}..{}", previous.done + 1, row.done).c_str(),
                    1000 * (row.cpu - previous.cpu) / ops, 1000 * (row.wall - previous.wall) / ops, row.rss,
                    row.rss - outcome.start.rss);
        previous = row;
    }
    if (!outcome.rows.empty()) {
        const auto& last = outcome.rows.back();
        std::printf("   %-15s %14.2f %14.2f\n", "all", 1000 * (last.cpu - outcome.start.cpu) / last.done,
                    1000 * last.wall / last.done);
    }
    if (outcome.rss_held) {
        std::printf("   %-15s %14s %14s %10.1f %+10.1f\n", "after the hold", "", "", *outcome.rss_held,
                    *outcome.rss_held - outcome.start.rss);
    }
    std::printf("   connections still open: %d of %d; %llu messages read, %llu of %llu heartbeats answered; "
                "%d create-and-leaves failed%s%s; %d went ahead of the connections after a minute's wait\n",
                outcome.connections_alive, o.connections, static_cast<unsigned long long>(outcome.messages),
                static_cast<unsigned long long>(outcome.acks), static_cast<unsigned long long>(outcome.heartbeats),
                outcome.failed, outcome.failed ? ", the first: " : "", outcome.first_failure.c_str(), outcome.unpaced);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> binaries;
    const auto number = [&](int& i, int& into) {
        if (i + 1 >= argc) return false;
        into = std::atoi(argv[++i]);
        return true;
    };
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--connections") {
            bad |= !number(i, o.connections);
        } else if (arg == "--members") {
            bad |= !number(i, o.members);
        } else if (arg == "--channels") {
            bad |= !number(i, o.channels);
        } else if (arg == "--overrides") {
            bad |= !number(i, o.overrides);
        } else if (arg == "--conversations") {
            bad |= !number(i, o.conversations);
        } else if (arg == "--threads") {
            bad |= !number(i, o.threads);
        } else if (arg == "--window") {
            bad |= !number(i, o.window);
        } else if (arg == "--no-pacing") {
            o.paced = false;
        } else if (arg == "--hold") {
            bad |= !number(i, o.hold);
        } else if (arg == "--wrap" && i + 1 < argc) {
            o.wrap = argv[++i];
        } else if (arg.starts_with("--")) {
            bad = true;
        } else {
            binaries.emplace_back(arg);
        }
    }
    if (bad || binaries.empty() || o.connections < 0 || o.members < 1 || o.channels < 0 || o.overrides < 0 ||
        o.conversations < 1 || o.threads < 1 || o.window < 1) {
        std::fprintf(stderr,
                     "usage: conversation_churn [--connections 300] [--members 30] [--channels 300] [--overrides 4]\n"
                     "                          [--conversations 8000] [--threads 4] [--window 1000]\n"
                     "                          [--wrap \"CMD ARGS\"] [--hold SECONDS] [--no-pacing] BINARY [BINARY ...]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    for (const auto& binary : binaries) {
        const auto outcome = run(binary, o);
        if (!outcome) return 1;
        print(binary, o, *outcome);
    }
    return 0;
}
