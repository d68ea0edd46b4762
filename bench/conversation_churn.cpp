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

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::bench::Answer;
using corvane::bench::Clock;
using corvane::bench::connect_to;
using corvane::bench::field_number;
using corvane::bench::kHeartbeat;
using corvane::bench::kHeartbeatAck;
using corvane::bench::Member;
using corvane::bench::rss_mib;
using corvane::bench::seconds_since;
using corvane::bench::Server;
using corvane::bench::write_all;

constexpr std::chrono::seconds kTimeout = 30s;  // a server that stops answering must not hang the run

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
        const auto text = corvane::bench::request_text(method, path, body, token, /*close=*/false);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) fd_ = connect_to(port_, kTimeout);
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

// The id of the channel of that name in a ready, or 0.
std::uint64_t channel_named(std::string_view ready, std::string_view name) {
    return corvane::bench::id_of_object_with(ready, fmt::format(R"("name":"{}")", name));
}

// A WebSocket client read by the poll loop, non-blocking once identified: it takes the frames
// apart only as far as counting messages and noticing a Close.
class Gateway : public corvane::bench::WebSocket {
public:
    explicit Gateway(std::uint16_t port) : WebSocket(port, kTimeout) {}

    // Blocking, for the setup: hello, identify, ready; the ready text, or none.
    std::optional<std::string> identify(std::string_view token) {
        if (!upgraded() || !wait_for(R"("op":"hello")")) return std::nullopt;
        send_text(corvane::bench::identify_message(token));
        auto ready = wait_for(R"("op":"ready")");
        if (ready) ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) | O_NONBLOCK);
        return ready;
    }

    // Takes what the socket holds; counts whole messages, drops their payload.
    void drain() {
        char chunk[65536];
        for (;;) {
            const auto n = ::recv(fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                end();
                return;
            }
            if (n < 0) return;
            take(chunk, static_cast<std::size_t>(n));
            while (auto message = next_message()) {
                ++messages;
                if (message->starts_with(kHeartbeatAck)) ++acks;
                if (const auto at = message->find(kMarkText); at != std::string::npos) {
                    mark = std::max<std::uint64_t>(mark, std::strtoull(message->c_str() + at + kMarkText.size(), nullptr, 10));
                }
            }
            if (ended()) return;
        }
    }

    std::uint64_t messages = 0;
    std::uint64_t acks = 0;
    std::uint64_t mark = 0;  // the newest pacing mark read

private:
    std::optional<std::string> wait_for(std::string_view part) {
        const auto until = Clock::now() + 30s;
        char chunk[65536];
        while (Clock::now() < until) {
            while (auto message = next_message()) {
                if (message->find(part) != std::string::npos) return message;
            }
            if (ended()) return std::nullopt;
            const auto n = ::recv(fd(), chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            take(chunk, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }
};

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


// Registration over the setup's kept-alive connection.
std::optional<Member> add_member(Server& server, Http& http, std::string name) {
    return server.add_member(std::move(name), [&](std::string_view path, std::string_view body) {
        return http.request("POST", path, body);
    });
}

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
    Server server{"conversation_churn", binary, 60s, o.wrap};
    if (!server.up()) return std::nullopt;
    Http http{server.port()};
    const auto owner = add_member(server, http, "chef");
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
        auto member = add_member(server, http, fmt::format("mitglied{}", i));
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
    const auto creator = add_member(server, http, "erzeuger");
    const auto partner = add_member(server, http, "partner");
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
                    gateway.send_text(kHeartbeat);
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
