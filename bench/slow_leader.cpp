// A voice room's leader that reads slowly, against a given server binary: the leader reads 64 KiB
// of its socket every half second and sends its heartbeats; a second member follows it in the
// room; a third member sends voice_key_package with a 60 KB package over and over, each of which
// the server relays to the leader. Prints the server's resident memory every second, whether and
// when the server cut the leader off (its voice state cleared, as the follower sees it) and what
// the leader itself saw in the end, and whether the sender's heartbeats kept being answered.
//
//   slow_leader [--seconds N=30] [--rate R=200] BINARY [BINARY ...]
//   slow_leader --handover WAITING [--then SECOND] BINARY [BINARY ...]
//   slow_leader --stuck STUCK WAITING BINARY [BINARY ...]
//
// R is key packages per second, 0 for as fast as they go. Each binary is started in turn on a
// fresh data directory, on loopback ports of its own, and stopped with SIGINT afterwards; give the
// old and the new release build to compare them in one run.
//
// With --handover, the leader instead keeps up while WAITING members join and send 47 KiB key
// packages that it never welcomes, then leaves: the next member reads at about 1 MB/s while 20
// more members send their key packages, one every 0.2 s. Prints how many of all these add_member
// messages it received before the end, and whether it stayed connected. With --then, no more are
// sent; the next member reads ten slices of the hand-over, moves to a second voice channel right
// behind its leader, SECOND members join there with 1 KiB key packages, and that leader leaves as
// well: both hand-overs are counted.
//
// With --stuck, STUCK members join right after the leader and then never read (a 4 KiB receive
// buffer); WAITING members join behind them, each sending a 60 KB key package the leader never
// welcomes. The leader leaves, and each stuck member in turn becomes leader: its user rejoins from
// a fresh connection, which ends the stuck place. Prints the server's RSS before the leave, at its
// peak, and once the hand-overs are done.

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::bench::Clock;
using corvane::bench::kHeartbeat;
using corvane::bench::kHeartbeatAck;
using corvane::bench::Member;
using corvane::bench::rss_mib;
using corvane::bench::seconds_since;
using corvane::bench::Server;

constexpr std::chrono::seconds kTimeout = 10s;  // a server that stops reading must not hang the run

// The leader must read in slices of its choosing: each read here is a poll and what the socket
// holds up to a limit.
class Client : public corvane::bench::WebSocket {
public:
    explicit Client(std::uint16_t port, int receive_buffer = 0) : WebSocket(port, kTimeout, receive_buffer) {}

    // Reads what is there, at most `limit` bytes, waiting up to `wait` for the first of them;
    // false once the socket has ended.
    bool read_some(std::size_t limit, std::chrono::milliseconds wait) {
        pollfd p{fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return !ended();
        char chunk[16384];
        std::size_t taken = 0;
        while (taken < limit) {
            const auto n = ::recv(fd(), chunk, std::min(sizeof chunk, limit - taken), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                end();
                break;
            }
            if (n < 0) break;
            take(chunk, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
        }
        return !ended();
    }

    // Reads until a message holds `part`; none when the socket ends or `wait` passes.
    std::optional<std::string> read_until(std::string_view part, std::chrono::milliseconds wait = 10s) {
        const auto until = Clock::now() + wait;
        for (;;) {
            while (auto message = next_message()) {
                if (message->find(part) != std::string::npos) return message;
            }
            if (ended() || Clock::now() >= until) return std::nullopt;
            read_some(1 << 20, 100ms);
        }
    }
};

// Registration on a connection of its own, as every request here.
std::optional<Member> add_member(Server& server, std::string name) {
    return server.add_member(std::move(name), [&](std::string_view path, std::string_view body) {
        return corvane::bench::http_once(server.port(), kTimeout, "POST", path, body);
    });
}

// hello, identify, ready; the ready text, or none.
std::optional<std::string> identify(Client& client, const Member& member) {
    if (!client.upgraded() || !client.read_until(R"("op":"hello")")) return std::nullopt;
    client.send_text(corvane::bench::identify_message(member.token));
    return client.read_until(R"("op":"ready")");
}

std::uint64_t lobby_of(const std::string& ready) {
    return corvane::bench::id_of_object_with(ready, R"("name":"Lobby","kind":"voice")");
}

std::uint64_t user_of(const std::string& ready) { return corvane::bench::field_number(ready, "user"); }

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

std::string join_voice(std::uint64_t channel) {
    return fmt::format(R"({{"op":"join_voice","d":{{"channel":{}}}}})", channel);
}

std::string key_package_message(std::uint64_t channel, std::size_t base64_chars) {
    return fmt::format(R"({{"op":"voice_key_package","d":{{"channel":{},"key_package":"{}"}}}})", channel,
                       std::string(base64_chars, 'A'));
}

// hello, identify, ready, and a join of the voice channel (the Lobby unless given) answered with
// `ready`; the identify's ready.
std::optional<std::string> identify_and_join(Client& client, const Member& member, std::uint64_t channel = 0) {
    auto ready = identify(client, member);
    if (ready && channel == 0) channel = lobby_of(*ready);
    if (channel == 0 || !client.send_text(join_voice(channel)) ||
        !client.read_until(R"("kind":"ready")")) {
        return std::nullopt;
    }
    return ready;
}

// Each guest joins on a connection of its own and sends its key package, which the leader must
// relay before the next guest comes; `also` runs after each. The clients stay open in `joiners`.
template <class After>
bool hand_key_packages(int port, const std::vector<Member>& guests, Client& leader, std::uint64_t channel,
                       const std::string& key_package, const std::string& binary,
                       std::vector<std::unique_ptr<Client>>& joiners, After also) {
    for (const auto& guest : guests) {
        auto& client = *joiners.emplace_back(std::make_unique<Client>(port));
        if (!identify_and_join(client, guest, channel) || !client.send_text(key_package) ||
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
    Server server{"slow_leader", binary, 10s};
    auto owner = server.up() ? add_member(server, "chef") : std::nullopt;
    auto lea = owner ? add_member(server, "lea") : std::nullopt;
    auto otto = lea ? add_member(server, "otto") : std::nullopt;
    auto paul = otto ? add_member(server, "paul") : std::nullopt;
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
                leader.send_text(kHeartbeat);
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
                follower.send_text(kHeartbeat);
                next_heartbeat += 10s;
            }
        }
    }};
    // The sender's answers: how long each heartbeat waited for its ack.
    std::thread sender_reader{[&] {
        while (!stop && sender.read_some(1 << 20, 100ms)) {
            while (auto message = sender.next_message()) {
                if (!message->starts_with(kHeartbeatAck)) continue;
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
                sender.send_text(kHeartbeat);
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
    std::size_t second = 0;     // key packages of the second room's hand-over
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
// What the new leader reads of the first hand-over before it moves on, with `--then`.
constexpr int kSlicesBeforeMoving = 10;
constexpr int kMovingReceiveBuffer = 64 * 1024;

// The leader of a room leaves while `waiting` members wait with 47 KiB key packages that it never
// welcomed; the next member reads as a fair link does, about 1 MB/s, while kLateKeyPackages more
// members send theirs, one every 0.2 s. How much of it all reaches the new leader, and whether it
// stays connected. With `second` members, the new leader instead reads a little of the hand-over,
// then moves to a voice channel of its own where it follows that channel's leader; `second`
// members join behind it with 1 KiB key packages, and that leader leaves too: the new leader is
// handed the second room's group while most of the first hand-over still waits for it.
std::optional<Handover> handover(const std::string& binary, std::size_t waiting, std::size_t second) {
    Server server{"slow_leader", binary, 10s};
    auto owner = server.up() ? add_member(server, "chef") : std::nullopt;
    auto lea = owner ? add_member(server, "lea") : std::nullopt;
    auto otto = lea ? add_member(server, "otto") : std::nullopt;
    auto sara = otto ? add_member(server, "sara") : std::nullopt;
    if (!sara) return std::nullopt;
    // Everyone is registered first: the unit drops a participant that stays silent for 15 s, and
    // these clients never speak, so the room must fill faster than that.
    const std::size_t late_count = second > 0 ? 0 : kLateKeyPackages;
    std::vector<Member> guests;
    std::vector<Member> late;
    std::vector<Member> staged;
    for (std::size_t i = 0; i < waiting + late_count + second; ++i) {
        const char* kind = i < waiting ? "gast" : i < waiting + late_count ? "spaet" : "buehne";
        auto member = add_member(server, fmt::format("{}{}", kind, i));
        if (!member) return std::nullopt;
        (i < waiting ? guests : i < waiting + late_count ? late : staged).push_back(std::move(*member));
    }
    std::uint64_t stage = 0;
    if (second > 0) {
        const auto created = corvane::bench::http_once(server.port(), kTimeout, "POST", "/api/v1/channels",
                                                       R"({"name":"buehne","kind":"voice"})", owner->token);
        stage = created && created->status == 201 ? corvane::bench::field_number(created->body, "id") : 0;
        if (stage == 0) {
            std::fprintf(stderr, "no second voice channel on %s\n", binary.c_str());
            return std::nullopt;
        }
    }
    Client leader{server.port()};
    // Moving on, the new leader's socket holds little: what it has not read stays in its queue on
    // the server, as on a slow link, rather than in loopback buffers of megabytes.
    Client next{server.port(), second > 0 ? kMovingReceiveBuffer : 0};
    const auto lea_ready = identify_and_join(leader, *lea);
    if (!lea_ready || !identify_and_join(next, *otto)) return std::nullopt;
    const auto lobby = lobby_of(*lea_ready);
    const auto key_package = key_package_message(lobby, 64172);  // base64 of 47 KiB
    std::vector<std::unique_ptr<Client>> joiners;
    const bool handed = hand_key_packages(server.port(), guests, leader, 0, key_package, binary, joiners, [&] {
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
    Client stage_leader{server.port()};
    if (second > 0 && !identify_and_join(stage_leader, *sara, stage)) return std::nullopt;
    next.read_some(1 << 20, 100ms);
    while (next.next_message()) {
    }

    Handover outcome;
    outcome.waiting = waiting;
    outcome.late = late_clients.size();
    outcome.second = second;
    outcome.rss_before = rss_mib(server.pid());
    outcome.rss_peak = outcome.rss_before;
    auto count = [&] {
        while (auto message = next.next_message()) {
            if (message->find(R"("kind":"add_member")") != std::string::npos) ++outcome.delivered;
        }
    };
    auto read_slice = [&] {
        count();
        if (next.ended() || !next.read_some(kReadSlice, 50ms)) return false;
        outcome.rss_peak = std::max(outcome.rss_peak, rss_mib(server.pid()));
        std::this_thread::sleep_for(kReadPause);
        return true;
    };
    const auto start = Clock::now();
    leader.send_text(R"({"op":"leave_voice"})");
    if (second > 0) {
        for (int i = 0; i < kSlicesBeforeMoving && read_slice(); ++i) {
        }
        next.send_text(join_voice(stage));
    }
    // Beside the new leader's reading: the late key packages, or the second room filling up
    // behind it and its leader leaving.
    std::atomic<bool> side_failed{false};
    std::vector<std::unique_ptr<Client>> stage_joiners;
    std::thread side{[&] {
        if (second == 0) {
            for (auto& client : late_clients) {
                std::this_thread::sleep_for(kLateEvery);
                client->send_text(key_package);
            }
            return;
        }
        // The new leader's join is taken once its connection reads again, between the writes it
        // still waits for; the room must have it right behind its leader before anyone else.
        const auto followed = stage_leader.read_until(fmt::format(R"("user":{},"channel":{})", otto->user, stage), 20s);
        const bool filled = followed && hand_key_packages(server.port(), staged, stage_leader, stage,
                                              key_package_message(stage, 1368),  // base64 of 1 KiB
                                              binary, stage_joiners, [] {});
        if (!filled) side_failed = true;
        stage_leader.send_text(R"({"op":"leave_voice"})");
    }};
    const std::size_t expected = waiting + late_clients.size() + second;
    const auto until = start + 30s;
    while (outcome.delivered < expected && Clock::now() < until && read_slice()) {
    }
    count();
    outcome.seconds = seconds_since(start);
    side.join();
    if (side_failed) return std::nullopt;
    if (next.ended()) {
        outcome.ended = next.close_code ? fmt::format("closed with {}", next.close_code) : "socket ended";
    } else if (!next.send_text(kHeartbeat) || !next.read_until(kHeartbeatAck)) {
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
    Server server{"slow_leader", binary, 10s};
    auto owner = server.up() ? add_member(server, "chef") : std::nullopt;
    auto lea = owner ? add_member(server, "lea") : std::nullopt;
    if (!lea) return std::nullopt;
    // Registered first, as for the hand-over: silent participants are dropped after 15 s.
    std::vector<Member> stuck_members;
    std::vector<Member> guests;
    for (std::size_t i = 0; i < stuck + waiting; ++i) {
        auto member = add_member(server, fmt::format("{}{}", i < stuck ? "stumm" : "gast", i));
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
    if (!hand_key_packages(server.port(), guests, leader, 0, key_package, binary, joiners, [] {})) return std::nullopt;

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

constexpr const char* kUsage =
    "usage: slow_leader [--seconds N=30] [--rate R=200, 0: unpaced] BINARY [BINARY ...]\n"
    "       slow_leader --handover WAITING [--then SECOND] BINARY [BINARY ...]\n"
    "       slow_leader --stuck STUCK WAITING BINARY [BINARY ...]\n";

int run_all(int seconds, int rate, int waiting, int second, int stuck, const std::vector<std::string>& binaries) {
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
            const auto o = handover(binary, static_cast<std::size_t>(waiting), static_cast<std::size_t>(second));
            if (!o) return 1;
            const auto meanwhile =
                o->second > 0 ? fmt::format("then, moved, a second of {} key packages of 1 KiB", o->second)
                              : fmt::format("{} more sent meanwhile", o->late);
            std::printf("%s\n  hand-over of %zu key packages of 47 KiB read at about 1 MB/s, %s: "
                        "%zu of %zu delivered in %.2f s, the new leader %s\n"
                        "  RSS %.1f MiB before, %.1f peak (+%.1f)\n",
                        binary.c_str(), o->waiting, meanwhile.c_str(), o->delivered, o->waiting + o->late + o->second,
                        o->seconds, o->ended.c_str(), o->rss_before, o->rss_peak, o->rss_peak - o->rss_before);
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

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    int rate = 200;
    int waiting = 0;
    int second = 0;
    int stuck = 0;
    bool unknown = false;
    std::vector<std::string> binaries;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (arg == "--rate" && i + 1 < argc) {
            rate = std::atoi(argv[++i]);
        } else if (arg == "--handover" && i + 1 < argc) {
            waiting = std::atoi(argv[++i]);
        } else if (arg == "--then" && i + 1 < argc) {
            second = std::atoi(argv[++i]);
        } else if (arg == "--stuck" && i + 2 < argc) {
            stuck = std::atoi(argv[++i]);
            waiting = std::atoi(argv[++i]);
        } else if (arg.starts_with('-')) {
            unknown = true;  // an option not known here, or one without its value: never a binary to start
        } else {
            binaries.emplace_back(arg);
        }
    }
    if (unknown || binaries.empty() || seconds <= 0 || rate < 0 || waiting < 0 || second < 0 || stuck < 0 ||
        (stuck > 0 && waiting == 0) || (second > 0 && (waiting == 0 || stuck > 0))) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Caught here, so that the servers' scratch directories go as the stack unwinds.
    try {
        return run_all(seconds, rate, waiting, second, stuck, binaries);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "slow_leader: %s\n", e.what());
        return 1;
    }
}
