/*
 * Decides what happens to each SFU datagram: SfuRouter keeps participants, their rooms, their
 * one-time admission tickets and their bound source addresses in four maps that must stay
 * consistent. It answers a Hello by binding the sender's address, and then fans audio and video
 * out to room members. A participant is added first with a ticket; its client's Hello within the
 * ticket lifetime binds an address; media from that address is then forwarded until remove() or
 * sweep() takes the participant out of every map. SharedRouter wraps the router in one mutex,
 * supplies the clock readings and counts drops. It also decides a whole batch of datagrams under a
 * single lock.
 */
#include "sfu/src/router.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <sys/random.h>

namespace corvane::sfu {
namespace {

// Merges several lambdas into one callable whose overloaded call operators std::visit picks by the
// variant's active type.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Deduction guide, so Overload{lambda1, lambda2} deduces its bases from the lambdas without naming
// their types.
template <class... F>
Overload(F...) -> Overload<F...>;

// A clock that reads earlier than a stored time counts as no time passed.
std::chrono::nanoseconds age(MonoTime now, MonoTime then) {
    return now > then ? now - then : std::chrono::nanoseconds::zero();
}

std::uint64_t mix(std::uint64_t x) {  // the 64-bit finaliser of MurmurHash3
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb93fe53a87cdULL;
    x ^= x >> 33;
    return x;
}

// Two 32-bit draws make one 64-bit seed, so each hash table gets its own unpredictable seed per
// router.
std::uint64_t random_seed() {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
}

// memcpy reads eight bytes at any alignment without breaking aliasing rules; the value follows the
// host's byte order, which is fine for hashing.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Indexed by DropKind's numeric value, so the order here must match the enum's order exactly.
constexpr std::string_view kDropNames[] = {
    "Malformed", "UnknownSender", "InvalidTicket", "Spoofed",  "Muted",
    "Unexpected", "VideoNotAllowed", "NotWatching", "Throttled",
};

}  // namespace

MonoTime steady_now() { return std::chrono::steady_clock::now(); }

SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> ip4, std::uint16_t port) {
    SocketAddress a;
    std::copy(ip4.begin(), ip4.end(), a.ip.begin());
    a.port = port;
    return a;
}

std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
    // The port is shifted left one bit so the v6 flag fits in bit 0. An IPv4 address uses only the
    // first eight ip bytes, four of them zero, and every field hashed is one operator== compares,
    // so equal addresses always hash alike.
    std::uint64_t h = mix(seed ^ (std::uint64_t{a.port} << 1 | (a.v6 ? 1 : 0)) ^ load64(a.ip.data()));
    if (a.v6) {
        h = mix(h ^ load64(a.ip.data() + 8));
        h = mix(h ^ (std::uint64_t{a.flow_info} << 32 | a.scope_id));
    }
    return static_cast<std::size_t>(h);
}

// Ticket bytes 0–7 go through the seeded mix and bytes 8–15 are XORed onto the result.
std::size_t TicketHash::operator()(const Ticket& t) const noexcept {
    return static_cast<std::size_t>(mix(seed ^ load64(t.data())) ^ load64(t.data() + 8));
}

std::string to_string(const DropReason& reason) {
    // Only a malformed reason carries a packet error worth showing, so only it gets the
    // parenthesised suffix.
    const auto name = kDropNames[static_cast<std::size_t>(reason.kind)];
    if (reason.kind == DropKind::malformed) return fmt::format("{}({})", name, to_string(reason.error));
    return std::string{name};
}

std::string to_string(const DropCounts& counts) {
    std::string out = "{";
    // DropCounts is a std::map ordered by DropReason, so entries come out in DropKind order and
    // then by error, which keeps the log line stable between reports.
    for (const auto& [reason, count] : counts) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("{}: {}", to_string(reason), count);
    }
    out += "}";
    return out;
}

// getrandom may return fewer bytes than asked or be interrupted, so the loop keeps filling from
// the first unfilled byte until all sixteen are set.
Ticket draw_ticket() {
    Ticket ticket{};
    std::size_t filled = 0;
    while (filled < ticket.size()) {
        const auto n = ::getrandom(ticket.data() + filled, ticket.size() - filled, 0);
        // A return of 0, or EINTR, just retries; any other error switches to the device for the
        // remaining bytes.
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No getrandom (very old kernel): the library's device reads the same pool.
            std::random_device device{"/dev/urandom"};
            for (; filled < ticket.size(); ++filled) ticket[filled] = static_cast<std::uint8_t>(device());
        }
    }
    return ticket;
}

// Both tables start with 16 buckets and independent random seeds; ids start at 1, so 0 never names
// a participant.
SfuRouter::SfuRouter()
    : tickets_(16, TicketHash{random_seed()}), addresses_(16, SocketAddressHash{random_seed()}), next_id_(1) {}

ParticipantId SfuRouter::take_next_id() {
    // After the counter wraps, ids of participants still present are skipped: handing one out
    // again would overwrite a live participant and leave its room and address entries dangling.
    while (participants_.contains(next_id_)) next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
    // The loop above leaves next_id_ on a free id; the counter then moves past it, wrapping from
    // UINT32_MAX to 1 so that 0 is never issued.
    const ParticipantId id = next_id_;
    next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
    return id;
}

Admission SfuRouter::add_participant(RoomId room, UserId user, const Ticket& ticket, MonoTime now) {
    const ParticipantId id = take_next_id();
    // operator[] creates the record, and the Seat below keeps its address, which stays valid
    // because unordered_map nodes do not move on rehash.
    auto& p = participants_[id];
    p.last_seen = now;
    p.room = room;
    p.user = user;
    p.ticket = ticket;
    auto& seats = rooms_[room];
    // Inserting at the lower bound keeps the room sorted by id, for example seats 3, 7 plus id 5
    // gives 3, 5, 7.
    const auto at = std::ranges::lower_bound(seats, id, {}, &Seat::id);
    seats.insert(at, Seat{id, &p});
    // insert_or_assign lets a repeated ticket take over the old entry, so it then admits only the
    // newest participant.
    tickets_.insert_or_assign(ticket, TicketEntry{now, id});
    return {id, ticket};
}

const SfuParticipant* SfuRouter::participant(ParticipantId id) const {
    auto it = participants_.find(id);
    return it == participants_.end() ? nullptr : &it->second;
}

void SfuRouter::set_muted(ParticipantId id, bool muted) {
    if (auto it = participants_.find(id); it != participants_.end()) it->second.muted = muted;
}

void SfuRouter::set_deafened(ParticipantId id, bool deafened) {
    if (auto it = participants_.find(id); it != participants_.end()) it->second.deafened = deafened;
}

void SfuRouter::set_streams(ParticipantId id, std::span<const std::uint8_t> streams) {
    auto it = participants_.find(id);
    if (it == participants_.end()) return;
    // Example: streams {0, 3, 9} give bits 0b00001001; 9 is outside the eight slots and is
    // ignored.
    std::uint8_t bits = 0;
    for (auto s : streams)
        if (s < kVideoStreamSlots) bits |= static_cast<std::uint8_t>(1u << s);
    it->second.video_streams = bits;
}

void SfuRouter::set_watching(ParticipantId id, std::span<const WatchedStream> watching) {
    auto it = participants_.find(id);
    if (it == participants_.end()) return;
    auto& w = it->second.watching;
    w.assign(watching.begin(), watching.end());
    // Sorting and removing duplicates here lets the video and keyframe paths use binary_search on
    // every datagram.
    std::ranges::sort(w);
    w.erase(std::unique(w.begin(), w.end()), w.end());
}

std::optional<RemovedParticipant> SfuRouter::remove(ParticipantId id) {
    auto it = participants_.find(id);
    if (it == participants_.end()) return std::nullopt;
    const SfuParticipant& p = it->second;
    // Dropping the address binding first means later datagrams from that address count as unknown
    // senders.
    if (p.addr) addresses_.erase(*p.addr);
    // Only this participant's own ticket can name it: each ticket is issued with its participant.
    if (auto t = tickets_.find(p.ticket); t != tickets_.end() && t->second.participant == id) tickets_.erase(t);
    // An empty room is erased, so has_room() reports false once its last member leaves.
    if (auto room = rooms_.find(p.room); room != rooms_.end()) {
        std::erase_if(room->second, [id](const Seat& s) { return s.id == id; });
        if (room->second.empty()) rooms_.erase(room);
    }
    // Copied out before the erase, which destroys the record p refers to.
    RemovedParticipant removed{p.room, p.user, id};
    participants_.erase(it);
    return removed;
}

SfuRouter::Bound SfuRouter::bound(const SocketAddress& from) {
    auto a = addresses_.find(from);
    // An address is bound only while its participant exists; the second check below keeps a stale
    // binding from resolving.
    if (a == addresses_.end()) return {0, nullptr};
    auto p = participants_.find(a->second);
    if (p == participants_.end()) return {0, nullptr};
    return {a->second, &p->second};
}

RouteOutcome SfuRouter::route(const ParsedPacket& packet, const SocketAddress& from, MonoTime now,
                              std::vector<SocketAddress>& targets) {
    // A failed parse is dropped before any lookup, so malformed input never touches last_seen or
    // the maps.
    if (!packet) return Drop{DropReason::malformed(packet.error())};
    const auto unknown = Drop{DropReason{DropKind::unknown_sender}};
    return std::visit(
        Overload{
            [&](const Hello& h) -> RouteOutcome { return admit(h, from, now); },
            [&](const HelloAck&) -> RouteOutcome { return Drop{DropReason{DropKind::unexpected}}; },
            [&](const Pong&) -> RouteOutcome { return Drop{DropReason{DropKind::unexpected}}; },
            [&](const Audio& a) -> RouteOutcome { return relay_audio(a, from, now, targets); },
            [&](const Video& v) -> RouteOutcome { return relay_video(v, from, now, targets); },
            [&](const KeyframeRequest& k) -> RouteOutcome { return relay_keyframe_request(k, from, now, targets); },
            [&](const Ping& ping) -> RouteOutcome {
                // A ping from a bound address counts as life and keeps the participant from being
                // swept.
                auto b = bound(from);
                if (!b.participant) return unknown;
                b.participant->last_seen = now;
                return Reply{SfuPacket{Pong{ping.echo_id, ping.echo_data}}};
            },
            [&](const Bye&) -> RouteOutcome {
                auto b = bound(from);
                if (!b.participant) return unknown;
                // A goodbye is the client's own doing: the voice rooms learn of it from the gateway.
                (void)remove(b.id);
                return Nothing{};
            },
        },
        packet->value);
}

RouteOutcome SfuRouter::admit(const Hello& hello, const SocketAddress& from, MonoTime now) {
    const Drop invalid{DropReason{DropKind::invalid_ticket}};
    // An unknown ticket, an expired one and one whose participant has left all give the same
    // invalid_ticket drop.
    auto t = tickets_.find(hello.ticket);
    if (t == tickets_.end()) return invalid;
    // Copied before the erase, which invalidates t.
    const TicketEntry entry = t->second;
    tickets_.erase(t);  // single use, whatever the outcome
    // Example: issued at t = 0, a Hello at 31 s is refused, while one at exactly 30 s is still
    // accepted since age must exceed the lifetime.
    if (age(now, entry.issued) > kTicketLifetime) return invalid;
    auto p = participants_.find(entry.participant);
    if (p == participants_.end()) return invalid;
    SfuParticipant& me = p->second;

    // try_emplace both looks the address up and, if it is free, binds it in one step.
    auto [slot, inserted] = addresses_.try_emplace(from, entry.participant);
    if (!inserted && slot->second != entry.participant) {
        // The address moved to another participant (a client restarted with a new ticket):
        // the previous owner keeps its place in the room but receives nothing until it
        // binds again or is swept.
        if (auto other = participants_.find(slot->second); other != participants_.end()) other->second.addr.reset();
        slot->second = entry.participant;
    }
    // The participant's previous address is unbound when it reconnects from a new one, so only its
    // latest address forwards for it.
    if (me.addr && *me.addr != from) addresses_.erase(*me.addr);
    me.addr = from;
    me.last_seen = now;
    return Reply{SfuPacket{HelloAck{entry.participant}}};
}

RouteOutcome SfuRouter::relay_audio(const Audio& audio, const SocketAddress& from, MonoTime now,
                                    std::vector<SocketAddress>& targets) {
    auto b = bound(from);
    if (!b.participant) return Drop{DropReason{DropKind::unknown_sender}};
    b.participant->last_seen = now;  // even a refused datagram shows the client is alive
    if (audio.sender != b.id) return Drop{DropReason{DropKind::spoofed}};
    if (b.participant->muted) return Drop{DropReason{DropKind::muted}};
    // Targets are appended, so the difference in size is the number of copies this datagram adds;
    // forwarded_ counts copies, not datagrams.
    const auto before = targets.size();
    if (auto room = rooms_.find(b.participant->room); room != rooms_.end()) audio_targets(b.id, room->second, targets);
    forwarded_ += targets.size() - before;
    return Forward{};
}

RouteOutcome SfuRouter::relay_video(const Video& video, const SocketAddress& from, MonoTime now,
                                    std::vector<SocketAddress>& targets) {
    auto b = bound(from);
    if (!b.participant) return Drop{DropReason{DropKind::unknown_sender}};
    b.participant->last_seen = now;
    if (video.sender != b.id) return Drop{DropReason{DropKind::spoofed}};
    // Mute concerns audio only; video is governed by the allowed streams alone.
    if (video.stream >= kVideoStreamSlots || (b.participant->video_streams & (1u << video.stream)) == 0)
        return Drop{DropReason{DropKind::video_not_allowed}};
    // A stream the sender may use still reaches only members whose watching list holds this sender
    // and stream.
    const auto before = targets.size();
    if (auto room = rooms_.find(b.participant->room); room != rooms_.end())
        video_targets(b.id, video.stream, room->second, targets);
    forwarded_ += targets.size() - before;
    return Forward{};
}

RouteOutcome SfuRouter::relay_keyframe_request(const KeyframeRequest& request, const SocketAddress& from,
                                               MonoTime now, std::vector<SocketAddress>& targets) {
    const Drop not_watching{DropReason{DropKind::not_watching}};
    auto b = bound(from);
    if (!b.participant) return Drop{DropReason{DropKind::unknown_sender}};
    b.participant->last_seen = now;
    if (!std::ranges::binary_search(b.participant->watching, WatchedStream{request.target, request.stream}))
        return not_watching;
    // Watching alone is not enough: the target must still exist, share the room and have an
    // address to receive the request.
    auto t = participants_.find(request.target);
    if (t == participants_.end() || t->second.room != b.participant->room || !t->second.addr) return not_watching;

    // Every watcher that loses a packet asks at once; one keyframe answers them all, and a
    // keyframe is many times the size of a normal frame, so repeats are held back.
    auto& requests = t->second.keyframe_requests;
    // At most one entry per stream is kept, and it holds the time the last request was forwarded
    // for it.
    auto last = std::ranges::find(requests, request.stream, &std::pair<std::uint8_t, MonoTime>::first);
    // Example: forwarded at t = 0, a request at 200 ms is throttled, one at 300 ms passes and
    // resets the timer to 300 ms.
    if (last != requests.end() && age(now, last->second) < kKeyframeInterval)
        return Drop{DropReason{DropKind::throttled}};
    if (last != requests.end())
        last->second = now;
    else
        requests.emplace_back(request.stream, now);
    // A keyframe request goes to the one stream owner, so it adds one copy.
    forwarded_ += 1;
    targets.push_back(*t->second.addr);
    return Forward{};
}

void SfuRouter::audio_targets(ParticipantId sender, const Room& room, std::vector<SocketAddress>& targets) const {
    // The room is sorted by id, so targets are appended in ascending participant id.
    for (const Seat& seat : room) {
        const SfuParticipant& p = *seat.participant;
        // The sender never hears itself; deafened members and those with no bound address are
        // skipped.
        if (seat.id != sender && !p.deafened && p.addr) targets.push_back(*p.addr);
    }
}

void SfuRouter::video_targets(ParticipantId sender, std::uint8_t stream, const Room& room,
                              std::vector<SocketAddress>& targets) const {
    // Each member's sorted watching list is searched for this exact (sender, stream) pair.
    const WatchedStream wanted{sender, stream};
    for (const Seat& seat : room) {
        const SfuParticipant& p = *seat.participant;
        if (seat.id != sender && p.addr && std::ranges::binary_search(p.watching, wanted)) targets.push_back(*p.addr);
    }
}

std::vector<RemovedParticipant> SfuRouter::sweep(MonoTime now) {
    // Expired tickets are dropped even if never used, so an abandoned join does not keep its entry
    // forever.
    std::erase_if(tickets_, [now](const auto& t) { return age(now, t.second.issued) > kTicketLifetime; });
    // The ids are collected first because remove() erases from participants_, which would
    // invalidate the loop's iterators.
    std::vector<ParticipantId> silent;
    for (const auto& [id, p] : participants_)
        if (age(now, p.last_seen) > kSilenceLimit) silent.push_back(id);
    std::vector<RemovedParticipant> removed;
    removed.reserve(silent.size());
    for (auto id : silent)
        if (auto r = remove(id)) removed.push_back(*r);
    return removed;
}

// Reasons are map keys, so one malformed reason with a different error gets its own counter.
void SfuRouter::count_drop(const DropReason& reason) { ++dropped_[reason]; }

SharedRouter::SharedRouter(Clock clock) : clock_(std::move(clock)) {}

Admission SharedRouter::add_participant(RoomId room, UserId user) {
    // Drawn outside the lock, so a slow random source never holds up datagram routing.
    const Ticket ticket = draw_ticket();
    std::scoped_lock lock{mutex_};
    return router_.add_participant(room, user, ticket, clock_());
}

ParticipantId SharedRouter::add_participant(RoomId room, UserId user, const Ticket& ticket) {
    std::scoped_lock lock{mutex_};
    return router_.add_participant(room, user, ticket, clock_()).participant;
}

void SharedRouter::set_muted(ParticipantId id, bool muted) {
    std::scoped_lock lock{mutex_};
    router_.set_muted(id, muted);
}

void SharedRouter::set_deafened(ParticipantId id, bool deafened) {
    std::scoped_lock lock{mutex_};
    router_.set_deafened(id, deafened);
}

void SharedRouter::set_streams(ParticipantId id, std::span<const std::uint8_t> streams) {
    std::scoped_lock lock{mutex_};
    router_.set_streams(id, streams);
}

void SharedRouter::set_watching(ParticipantId id, std::span<const WatchedStream> watching) {
    std::scoped_lock lock{mutex_};
    router_.set_watching(id, watching);
}

std::optional<RemovedParticipant> SharedRouter::remove(ParticipantId id) {
    std::scoped_lock lock{mutex_};
    return router_.remove(id);
}

void SharedRouter::remove_participant(ParticipantId id) { (void)remove(id); }

RouteOutcome SharedRouter::decide_locked(Bytes datagram, const SocketAddress& from,
                                         std::vector<SocketAddress>& targets) {
    // Read once, so the ticket check, throttling and last_seen all see the same instant for this
    // datagram.
    const MonoTime now = clock_();
    auto outcome = router_.route(SfuPacket::parse(datagram), from, now, targets);
    // Only drops are counted here; forwards are counted inside the router per copy.
    if (const auto* drop = std::get_if<Drop>(&outcome)) router_.count_drop(drop->reason);
    return outcome;
}

RouteOutcome SharedRouter::decide(Bytes datagram, const SocketAddress& from, std::vector<SocketAddress>& targets) {
    std::scoped_lock lock{mutex_};
    return decide_locked(datagram, from, targets);
}

void SharedRouter::decide_all(std::span<const Inbound> datagrams, std::span<Decision> out,
                              std::vector<SocketAddress>& targets) {
    std::scoped_lock lock{mutex_};
    // Each datagram sees the state left by the ones before it, e.g. a Hello followed by Audio from
    // the same address in one batch forwards the audio.
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const auto first = targets.size();
        out[i].outcome = decide_locked(datagrams[i].datagram, datagrams[i].from, targets);
        // The positions are recorded per datagram so the caller can find its slice of the shared
        // target list.
        out[i].first_target = static_cast<std::uint32_t>(first);
        out[i].target_count = static_cast<std::uint32_t>(targets.size() - first);
    }
}

std::vector<RemovedParticipant> SharedRouter::sweep() {
    std::scoped_lock lock{mutex_};
    // The same clock that stamps datagrams decides who is silent, so tests with their own clock
    // see consistent ages.
    return router_.sweep(clock_());
}

RouterStats SharedRouter::stats() const {
    std::scoped_lock lock{mutex_};
    // A copy of the counters is taken under the lock, so the caller can read it after the lock is
    // released.
    return RouterStats{router_.forwarded(), router_.dropped()};
}

}  // namespace corvane::sfu
