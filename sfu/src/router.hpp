#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sfu/src/packet.hpp"

namespace corvane::sfu {

// Every age in the unit is measured on a monotonic clock: a wall-clock jump must neither
// expire all tickets at once nor keep a silent participant alive.
using MonoTime = std::chrono::steady_clock::time_point;
using Clock = std::function<MonoTime()>;
MonoTime steady_now();

using ParticipantId = std::uint32_t;
using RoomId = std::uint64_t;
using UserId = std::uint64_t;

inline constexpr auto kTicketLifetime = std::chrono::seconds(30);
inline constexpr auto kSilenceLimit = std::chrono::seconds(15);
inline constexpr auto kKeyframeInterval = std::chrono::milliseconds(300);
inline constexpr unsigned kVideoStreamSlots = 8;

// A UDP source or target address, kept free of the socket library so the router stays pure
// logic. Two addresses are equal when family, IP, port and (IPv6) flow info and scope match.
struct SocketAddress {
    std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first four bytes, the rest stays zero
    std::uint16_t port = 0;
    bool v6 = false;
    std::uint32_t flow_info = 0;
    std::uint32_t scope_id = 0;

    static SocketAddress ipv4(std::array<std::uint8_t, 4> ip4, std::uint16_t port);
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct WatchedStream {
    ParticipantId sender = 0;
    std::uint8_t stream = 0;
    friend auto operator<=>(const WatchedStream&, const WatchedStream&) = default;
};

struct SfuParticipant {
    MonoTime last_seen{};
    std::optional<SocketAddress> addr;
    std::vector<WatchedStream> watching;  // sorted and unique, searched per video copy
    std::vector<std::pair<std::uint8_t, MonoTime>> keyframe_requests;  // stream -> last forwarded
    RoomId room = 0;
    UserId user = 0;
    bool muted = false;
    bool deafened = false;
    std::uint8_t video_streams = 0;  // bit n: may send stream n
    Ticket ticket{};                 // lets remove() drop its outstanding ticket without a scan
};

struct RemovedParticipant {
    RoomId room = 0;
    UserId user = 0;
    ParticipantId participant = 0;
    friend bool operator==(const RemovedParticipant&, const RemovedParticipant&) = default;
};

struct Admission {
    ParticipantId participant = 0;
    Ticket ticket{};
};

// In the order the statistics list them.
enum class DropKind : std::uint8_t {
    malformed,
    unknown_sender,
    invalid_ticket,
    spoofed,
    muted,
    unexpected,
    video_not_allowed,
    not_watching,
    throttled,
};

struct DropReason {
    DropKind kind = DropKind::malformed;
    PacketError error{};  // only for malformed; default otherwise so equal reasons compare equal
    static DropReason malformed(PacketError e) { return {DropKind::malformed, e}; }
    friend auto operator<=>(const DropReason&, const DropReason&) = default;
};

// As logs show it: UnknownSender, Malformed(Truncated), Malformed(Version(2)).
std::string to_string(const DropReason& reason);

using DropCounts = std::map<DropReason, std::uint64_t>;
// As the statistics line shows it: {UnknownSender: 2, Malformed(Truncated): 1}.
std::string to_string(const DropCounts& counts);

// Send the received datagram unchanged to every address the caller's target list received.
struct Forward {
    friend bool operator==(const Forward&, const Forward&) = default;
};
// Encode the packet and send it back to the source.
struct Reply {
    SfuPacket packet;
    friend bool operator==(const Reply&, const Reply&) = default;
};
struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Drop {
    DropReason reason;
    friend bool operator==(const Drop&, const Drop&) = default;
};
using RouteOutcome = std::variant<Forward, Reply, Nothing, Drop>;

// One received datagram as the forwarding loop hands it to the router.
struct Inbound {
    Bytes datagram;
    SocketAddress from;
};

// The decision on one datagram of a batch. A Forward's targets are the `target_count` entries
// of the batch's target list that begin at `first_target`.
struct Decision {
    RouteOutcome outcome;
    std::uint32_t first_target = 0;
    std::uint32_t target_count = 0;
};

struct RouterStats {
    std::uint64_t forwarded = 0;
    DropCounts dropped;
};

struct SocketAddressHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const SocketAddress& a) const noexcept;
};
struct TicketHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const Ticket& t) const noexcept;
};

// The unit's whole state and its per-datagram decisions. Not synchronised: it lives behind
// SharedRouter's mutex, and every time comes in as an argument so tests can drive it freely.
class SfuRouter {
public:
    SfuRouter();
    // Rooms point into the participant map: a copy would point into the original's records.
    SfuRouter(const SfuRouter&) = delete;
    SfuRouter& operator=(const SfuRouter&) = delete;

    Admission add_participant(RoomId room, UserId user, const Ticket& ticket, MonoTime now);
    void set_muted(ParticipantId id, bool muted);
    void set_deafened(ParticipantId id, bool deafened);
    void set_streams(ParticipantId id, std::span<const std::uint8_t> streams);
    void set_watching(ParticipantId id, std::span<const WatchedStream> watching);
    std::optional<RemovedParticipant> remove(ParticipantId id);

    // Appends the targets of a Forward to `targets`, which the caller owns and reuses.
    RouteOutcome route(const ParsedPacket& packet, const SocketAddress& from, MonoTime now,
                       std::vector<SocketAddress>& targets);
    std::vector<RemovedParticipant> sweep(MonoTime now);
    void count_drop(const DropReason& reason);

    std::uint64_t forwarded() const { return forwarded_; }
    const DropCounts& dropped() const { return dropped_; }
    const SfuParticipant* participant(ParticipantId id) const;
    bool has_room(RoomId room) const { return rooms_.contains(room); }
    std::size_t ticket_count() const { return tickets_.size(); }
    // Moves the id counter, so tests can reach the wrap-around without four billion joins.
    void set_next_id(ParticipantId id) { next_id_ = id == 0 ? 1 : id; }

private:
    struct TicketEntry {
        MonoTime issued;
        ParticipantId participant;
    };
    // Room members carry a pointer to their record (stable in an unordered_map), so a fan-out
    // costs one lookup for the room instead of one per member.
    struct Seat {
        ParticipantId id;
        SfuParticipant* participant;
    };
    using Room = std::vector<Seat>;  // ascending id: targets come out in id order without sorting
    struct Bound {
        ParticipantId id;
        SfuParticipant* participant;
    };

    Bound bound(const SocketAddress& from);
    RouteOutcome admit(const Hello& hello, const SocketAddress& from, MonoTime now);
    RouteOutcome relay_audio(const Audio& audio, const SocketAddress& from, MonoTime now,
                             std::vector<SocketAddress>& targets);
    RouteOutcome relay_video(const Video& video, const SocketAddress& from, MonoTime now,
                             std::vector<SocketAddress>& targets);
    RouteOutcome relay_keyframe_request(const KeyframeRequest& request, const SocketAddress& from,
                                        MonoTime now, std::vector<SocketAddress>& targets);
    void audio_targets(ParticipantId sender, const Room& room, std::vector<SocketAddress>& targets) const;
    void video_targets(ParticipantId sender, std::uint8_t stream, const Room& room,
                       std::vector<SocketAddress>& targets) const;
    ParticipantId take_next_id();

    std::unordered_map<Ticket, TicketEntry, TicketHash> tickets_;
    std::unordered_map<ParticipantId, SfuParticipant> participants_;
    std::unordered_map<SocketAddress, ParticipantId, SocketAddressHash> addresses_;
    std::unordered_map<RoomId, Room> rooms_;
    DropCounts dropped_;
    std::uint64_t forwarded_ = 0;
    ParticipantId next_id_;
};

// Sixteen bytes from the system's cryptographic random source.
Ticket draw_ticket();

// The router behind its mutex, shared by the forwarding loop and the voice rooms. The mutex is
// the innermost lock of the server: held per received batch, per sweep, per statistics copy
// and per call below, never while sending or waiting, and nothing else is locked while it is
// held. A batch holds it for a few microseconds: one acquisition instead of one per datagram
// keeps the lock's cache line from bouncing between the loop and the voice rooms under load.
class SharedRouter {
public:
    explicit SharedRouter(Clock clock = steady_now);

    // The ticket is drawn before the lock: the random source may block briefly.
    Admission add_participant(RoomId room, UserId user);
    // For callers that draw the ticket themselves (the voice rooms hand it to the client).
    ParticipantId add_participant(RoomId room, UserId user, const Ticket& ticket);
    void set_muted(ParticipantId id, bool muted);
    void set_deafened(ParticipantId id, bool deafened);
    void set_streams(ParticipantId id, std::span<const std::uint8_t> streams);
    void set_watching(ParticipantId id, std::span<const WatchedStream> watching);
    std::optional<RemovedParticipant> remove(ParticipantId id);
    // The voice rooms' leave and move: the same removal, whose record they have no use for.
    void remove_participant(ParticipantId id);

    // One received datagram: parse, route and count a drop under one lock with one clock reading.
    RouteOutcome decide(Bytes datagram, const SocketAddress& from, std::vector<SocketAddress>& targets);
    // A batch of datagrams under one lock, in arrival order: each is decided exactly as by
    // decide(), with a clock reading of its own, before the next one is looked at. The targets
    // of all of them are appended to `targets`; `out` takes one decision per datagram.
    void decide_all(std::span<const Inbound> datagrams, std::span<Decision> out, std::vector<SocketAddress>& targets);
    std::vector<RemovedParticipant> sweep();
    RouterStats stats() const;

    // For callers that need several reads at once (tests, diagnostics); keep `f` short.
    template <class F>
    auto inspect(F&& f) const {
        std::scoped_lock lock{mutex_};
        return std::forward<F>(f)(router_);
    }

private:
    RouteOutcome decide_locked(Bytes datagram, const SocketAddress& from, std::vector<SocketAddress>& targets);

    mutable std::mutex mutex_;
    SfuRouter router_;
    Clock clock_;
};

}  // namespace corvane::sfu
