#pragma once

// What the plain load programs share to drive a server binary over loopback: plain blocking
// sockets, a one-shot HTTP request, a WebSocket connection that takes frames apart itself, and a
// server started in a child process on a fresh data directory. No Asio here: the programs stay
// light, and each reads its sockets at the pace it means to measure.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline constexpr std::string_view kHeartbeat = R"({"op":"heartbeat","d":{}})";
inline constexpr std::string_view kHeartbeatAck = R"({"op":"heartbeat_ack")";

inline std::uint16_t free_port(int type) {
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

// `timeout` bounds each send and blocking receive: a server that stops reading or answering must
// not hang the run. A `receive_buffer` above 0 is set before the connection is made, so the window
// stays small.
inline int connect_to(std::uint16_t port, std::chrono::seconds timeout, int receive_buffer = 0) {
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
    timeval limit{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

inline bool write_all(int fd, std::string_view bytes) {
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

// A JSON request's text; `token`, when given, signs it in, and `close` asks the server to close the
// connection after answering.
inline std::string request_text(std::string_view method, std::string_view path, std::string_view body,
                                std::string_view token, bool close) {
    return fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
        method, path, close ? "Connection: close\r\n" : "",
        token.empty() ? std::string{} : fmt::format("Authorization: Bearer {}\r\n", token), body.size(), body);
}

// One HTTP/1.1 request on a connection of its own; the answer, or none.
inline std::optional<Answer> http_once(std::uint16_t port, std::chrono::seconds timeout, std::string_view method,
                                       std::string_view path, std::string_view body = {},
                                       std::string_view token = {}) {
    const int fd = connect_to(port, timeout);
    if (fd < 0) return std::nullopt;
    const auto request = request_text(method, path, body, token, /*close=*/true);
    std::string response;
    if (write_all(fd, request)) {
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) response.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = response.find("\r\n\r\n");
    if (response.size() < 12 || head_end == std::string::npos) return std::nullopt;
    return Answer{std::atoi(response.c_str() + 9), response.substr(head_end + 4)};
}

// Fields of the server's JSON read by their key's first occurrence: enough for the answers these
// programs look at, and no parser to pay for on the client side.
inline std::string field_text(std::string_view json, std::string_view key) {
    const auto marker = fmt::format(R"("{}":")", key);
    const auto at = json.find(marker);
    if (at == std::string_view::npos) return {};
    const auto from = at + marker.size();
    return std::string{json.substr(from, json.find('"', from) - from)};
}

inline std::uint64_t field_number(std::string_view json, std::string_view key) {
    const auto marker = fmt::format(R"("{}":)", key);
    const auto at = json.find(marker);
    return at == std::string_view::npos ? 0 : std::strtoull(json.data() + at + marker.size(), nullptr, 10);
}

// The id of the object in which `part` occurs, its id written first; 0 if there is none.
inline std::uint64_t id_of_object_with(std::string_view json, std::string_view part) {
    const auto at = json.find(part);
    const auto id = at == std::string_view::npos ? std::string_view::npos : json.rfind(R"({"id":)", at);
    return id == std::string_view::npos ? 0 : std::strtoull(json.data() + id + 6, nullptr, 10);
}

inline std::string identify_message(std::string_view token) {
    return fmt::format(R"({{"op":"identify","d":{{"protocol_version":1,"token":"{}","intents":511}}}})", token);
}

inline double rss_mib(pid_t pid) {
    std::ifstream status{fmt::format("/proc/{}/status", pid)};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::strtoull(line.c_str() + 6, nullptr, 10)) / 1024;
    }
    return 0;
}

// A client frame, masked with `key` as the server demands of every client frame.
inline std::string masked_frame(std::uint8_t opcode, std::string_view payload, std::uint32_t key) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const auto n = payload.size();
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
    const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                          static_cast<char>(key)};
    frame.append(mask, 4);
    frame.reserve(frame.size() + n);
    for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    return frame;
}

// A WebSocket connection to the gateway on a plain blocking socket. It takes the frames apart
// itself rather than through a library that reads as it likes: each program decides when and how
// much it reads, and hands what it read to `take`.
class WebSocket {
public:
    WebSocket(std::uint16_t port, std::chrono::seconds timeout, int receive_buffer = 0)
        : fd_(connect_to(port, timeout, receive_buffer)) {
        if (fd_ < 0) return;
        write_all(fd_, "GET /gateway HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
        upgraded_ = head.starts_with("HTTP/1.1 101");
    }
    ~WebSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    int fd() const { return fd_; }
    bool upgraded() const { return upgraded_; }
    bool ended() const { return ended_; }

    // Whole from any thread: a reader's heartbeat must not land inside another thread's frame.
    bool send_text(std::string_view text) {
        const std::string frame = masked_frame(0x1, text, static_cast<std::uint32_t>(random_()));
        std::lock_guard lock{write_mutex_};
        return write_all(fd_, frame);
    }

    // The next whole text message from what was taken; a Close frame sets close_code and ends.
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
            if (at_ == buffer_.size() || at_ > (1u << 20)) {  // keep the buffer from growing with what was read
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

    int close_code = 0;

protected:
    void take(const char* bytes, std::size_t n) { buffer_.append(bytes, n); }
    void end() { ended_ = true; }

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
    std::uint64_t user = 0;
};

inline std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in{text};
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The process below `pid` (itself included) that runs `binary`, or none.
inline std::optional<pid_t> find_below(pid_t pid, const std::filesystem::path& binary) {
    std::error_code error;
    if (std::filesystem::equivalent(std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error), binary,
                                    error)) {
        return pid;
    }
    std::ifstream children{fmt::format("/proc/{}/task/{}/children", pid, pid)};
    for (long child = 0; children >> child;) {
        if (auto found = find_below(static_cast<pid_t>(child), binary)) return found;
    }
    return std::nullopt;
}

// A server binary started on a fresh data directory and loopback ports of its own, with an open
// join policy, possibly below a wrapping command (e.g. "heaptrack -o /tmp/x"); stopped with
// SIGINT, its directory removed however the run ends. A server that never came up has the end
// of its log printed first, which would otherwise go with the directory.
class Server {
public:
    // `program` names the data directory; the server has `start_within` to answer its health
    // check; `wrap` is the wrapping command's words, if any.
    Server(std::string_view program, const std::string& binary, std::chrono::seconds start_within,
           const std::string& wrap = {})
        : work_(std::filesystem::temp_directory_path() / fmt::format("{}_{}", program, ::getpid())),
          port_(free_port(SOCK_STREAM)) {
        std::filesystem::remove_all(work_);
        std::filesystem::create_directories(work_);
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
        using namespace std::chrono_literals;
        const auto tries = std::chrono::duration_cast<std::chrono::milliseconds>(start_within) / 100ms;
        int status = 0;
        for (std::int64_t i = 0; i < tries && !up_ && launched_ > 0; ++i) {
            std::this_thread::sleep_for(100ms);
            // A binary that could not start, or stopped at once, is not waited for.
            if (::waitpid(launched_, &status, WNOHANG) == launched_) {
                launched_ = -1;
                break;
            }
            const auto health = http_once(port_, 10s, "GET", "/health");
            up_ = health && health->status == 200;
        }
        // Below a wrapper the figures are the server's own, not the wrapper's.
        if (!wrap.empty() && launched_ > 0) {
            std::error_code error;
            const auto found = find_below(launched_, std::filesystem::canonical(binary, error));
            if (!found) up_ = false;
            pid_ = found.value_or(launched_);
        }
        std::getline(std::ifstream{work_ / "setup-token"}, setup_token_);
        if (!up_) {
            const std::string ended = launched_ > 0        ? ""
                                      : WIFEXITED(status) ? fmt::format(" (it exited with {})", WEXITSTATUS(status))
                                                          : std::string{" (it ended)"};
            std::fprintf(stderr, "server %s did not come up%s; the end of its log:\n%s\n", binary.c_str(),
                         ended.c_str(), log_end().c_str());
        }
    }
    ~Server() {
        // A fork that failed leaves -1, and kill(-1) would reach every process of the user.
        if (launched_ > 0) {
            ::kill(pid_, SIGINT);
            int status = 0;
            ::waitpid(launched_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool up() const { return up_; }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

    // The first registration makes the owner. `post(path, body)` sends the registration on a
    // connection of the caller's choice and gives the Answer, or none.
    template <class Post>
    std::optional<Member> add_member(std::string name, Post post) {
        const auto body = setup_token_.empty()
                              ? fmt::format(R"({{"username":"{}","password":"bench-passwort"}})", name)
                              : fmt::format(R"({{"username":"{}","password":"bench-passwort","setup_token":"{}"}})",
                                            name, setup_token_);
        const std::optional<Answer> answer = post(std::string_view{"/api/v1/auth/register"}, std::string_view{body});
        if (!answer || answer->status / 100 != 2) {
            std::fprintf(stderr, "registration of %s failed: %s\n", name.c_str(),
                         answer ? answer->body.c_str() : "no answer");
            return std::nullopt;
        }
        setup_token_.clear();
        return Member{std::move(name), field_text(answer->body, "token"), field_number(answer->body, "user")};
    }

private:
    std::string log_end() const {
        constexpr std::streamoff kShown = 4096;
        std::ifstream log{work_ / "server.log", std::ios::binary | std::ios::ate};
        const std::streamoff size = log ? static_cast<std::streamoff>(log.tellg()) : 0;
        log.seekg(std::max<std::streamoff>(0, size - kShown));
        return std::string{std::istreambuf_iterator<char>{log}, {}};
    }

    std::filesystem::path work_;
    std::uint16_t port_;
    pid_t launched_ = -1;
    pid_t pid_ = -1;
    bool up_ = false;
    std::string setup_token_;
};

}  // namespace corvane::bench
