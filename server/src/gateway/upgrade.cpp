#include "server/src/gateway/upgrade.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/src/view.hpp"
#include "server/src/base/log.hpp"
#include "server/src/gateway/client_message.hpp"
#include "server/src/gateway/connection.hpp"
#include "server/src/gateway/filter.hpp"
#include "server/src/gateway/frames.hpp"
#include "server/src/gateway/server_message.hpp"
#include "server/src/gateway/voice_ops.hpp"
#include "server/src/net/http_types.hpp"
#include "server/src/net/parking.hpp"
#include "server/src/state/app_state.hpp"

// GCC 12 at -O1 and above mistakes the recycling allocator of Asio's coroutine frames for a
// mismatched new/delete pair once a coroutine inlines enough of them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::server::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<asio::ip::tcp::socket>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "corvane_server::gateway";
constexpr std::string_view kRequestTarget = "corvane_server";

struct CloseCode {
    std::uint16_t code = 0;
    std::string_view reason;
};
constexpr CloseCode kTokenInvalid{4001, "Token ungültig"};
constexpr CloseCode kSessionEnded{4001, "Sitzung beendet"};
constexpr CloseCode kRemoved{4001, "aus der Community entfernt"};
constexpr CloseCode kBadVersion{4002, "Protokollversion wird nicht unterstützt"};
constexpr CloseCode kNoIdentify{4003, "kein Identify erhalten"};
constexpr CloseCode kNoHeartbeat{4004, "kein Heartbeat"};
constexpr CloseCode kTooSlow{4005, "zu langsam, bitte neu verbinden"};
constexpr CloseCode kIdentifyFirst{4006, "zuerst Identify senden"};
constexpr CloseCode kInvalidMessage{4006, "ungültige Nachricht"};
constexpr CloseCode kBinary{4006, "Binärnachrichten werden nicht unterstützt"};
constexpr CloseCode kAlreadyIdentified{4006, "bereits identifiziert"};
constexpr CloseCode kKicked{4007, "gekickt"};
constexpr CloseCode kBanned{4008, "gebannt"};

// One incoming WebSocket message as the reader hands it to the loop.
struct Incoming {
    boost::system::error_code error;  // set: the socket ended or failed
    bool binary = false;
    std::string text;
};

// What a client message asks of the loop (after identify).
struct Reply {
    MessagePtr message;
};
struct Continue {};
using ClientOpOutcome = std::variant<Reply, Continue, CloseCode>;

// The most one write carries: many messages of one connection go out together while they wait,
// but a write never grows without bound.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kReadChunkBytes = 4096;
// What one wake reads at most: enough for the largest message and its frame head. A client that
// keeps sending gets its frames taken apart in between, and the loop's other connections a turn.
constexpr std::size_t kReadBudgetBytes = kMaxMessageBytes + 14;
// Pongs a client that reads nothing can make us owe before its pings are left unread.
constexpr std::size_t kControlBacklogBytes = 4096;

// Messages waiting for the connection's next write: each frame's head, then the shared text.
struct Batch {
    std::vector<MessagePtr> messages;
    std::vector<frames::Head> heads;
    std::size_t bytes = 0;

    bool empty() const { return messages.empty(); }
    bool full() const { return messages.size() >= kBatchMessages || bytes >= kBatchBytes; }
    void add(MessagePtr message) {
        heads.push_back(frames::head(frames::Opcode::text, message->text.size()));
        bytes += message->text.size();
        messages.push_back(std::move(message));
    }
    void clear() {
        messages.clear();
        heads.clear();
        bytes = 0;
        // A burst must not leave an idle connection holding its room.
        if (messages.capacity() > 8) {
            messages.shrink_to_fit();
            heads.shrink_to_fit();
        }
    }
};

// The connection's deadline may have passed already when it closes: the last frames get a
// moment of their own.
constexpr std::chrono::seconds kCloseWriteLimit{5};

// The parts of a connection that its task and its reads share. All of it lives on the
// connection's loop, which one thread runs; other threads only reach it through `queue_waker`,
// which posts there.
struct Link : std::enable_shared_from_this<Link> {
    explicit Link(asio::ip::tcp::socket s)
        : executor(s.get_executor()),
          socket(std::move(s)),
          deadline_timer(executor),
          parked(executor),
          reader(kMaxMessageBytes) {}

    const asio::any_io_executor executor;  // the connection's loop
    asio::ip::tcp::socket socket;
    // Fires at the connection's current deadline: wakes the task, and ends a write still in
    // flight by then. Set only when the deadline moves, so rounds and writes mostly leave it be.
    asio::steady_timer deadline_timer;
    Clock::time_point armed_deadline = Clock::time_point::min();
    bool writing = false;
    Clock::time_point write_deadline;
    // Where the task sleeps; the loop owns it while it does, so a loop that stops destroys a
    // sleeping connection instead of leaving it to hold itself alive.
    net::ParkingSpot parked;
    bool notified = false;

    // Reads: the socket is waited on for readability, so an idle connection holds no buffer.
    // Frames are taken apart one message at a time, the next only once the task took the last.
    frames::Reader reader;
    bool reading = false;
    std::optional<Incoming> input;
    bool reader_done = false;
    bool control_seen = false;  // a Ping or Pong came in since the task last looked
    bool stopping = false;      // no further reads
    // Pongs the framing owes the client; the task writes them ahead of its next messages, so
    // frames never interleave.
    std::string control_out;
    // The Close the framing owes (the answer to the client's, or the refusal of a frame): it goes
    // after every message already taken, and nothing goes after it.
    std::string close_out;
    bool close_sent = false;
    bool read_paused = false;  // too many Pongs wait for a blocked write
    std::atomic<bool> wake_posted{false};
    // The connection's own queue while the task holds it: once it has overflowed, the connection
    // is closed as too slow, and a write still in flight must not keep it waiting until the
    // heartbeat deadline.
    const ConnectionReceiver* queue = nullptr;

    void notify() {
        notified = true;
        parked.wake();
    }

    // The queue's waker, posted to this loop; several wakes before the loop runs cost one post.
    static std::function<void()> queue_waker(const std::shared_ptr<Link>& link) {
        return [weak = std::weak_ptr<Link>(link)] {
            auto self = weak.lock();
            if (!self || self->wake_posted.exchange(true)) return;
            asio::post(self->executor, [self] {
                // An exchange, not a store: it orders this loop after every sender whose wake it merged.
                self->wake_posted.exchange(false);
                if (self->queue && self->queue->is_overflowed()) self->hurry_write();
                self->notify();
            });
        };
    }

    // The write in flight gets no longer than a close's last frames would.
    void hurry_write() {
        if (!writing) return;
        write_deadline = std::min(write_deadline, Clock::now() + kCloseWriteLimit);
        arm(write_deadline);
    }

    void arm(Clock::time_point until) {
        if (until == armed_deadline) return;
        armed_deadline = until;
        deadline_timer.expires_at(until);  // the earlier wait ends as aborted
        deadline_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            auto link = weak.lock();
            if (!link) return;
            // A write blocked on a client that reads nothing would hold the connection forever:
            // closing the socket cancels it, and the task ends without further frames.
            if (link->writing && Clock::now() >= link->write_deadline) {
                log::debug(kTarget, "Gateway: Senden nicht bis zur Frist beendet, Verbindung geschlossen");
                boost::system::error_code ignored;
                link->socket.close(ignored);
            }
            link->notify();
        });
    }

    auto park() { return parked.wait(); }

    // Sleeps until notified or until `until`; returns at once when a wake came meanwhile. A
    // stale wake only makes one round poll in vain.
    asio::awaitable<void> sleep(Clock::time_point until) {
        if (!notified) {
            arm(until);
            co_await park();
        }
        notified = false;
    }
};

void take_frames(const std::shared_ptr<Link>& link);

void deliver_end(Link& link, boost::system::error_code ec) {
    link.reader_done = true;
    link.input = Incoming{ec, false, {}};
    link.notify();
}

void wait_readable(const std::shared_ptr<Link>& link) {
    link->reading = true;
    link->socket.async_wait(asio::ip::tcp::socket::wait_read, [link](boost::system::error_code ec) {
        link->reading = false;
        if (link->stopping) {
            link->reader_done = true;
            link->notify();
            return;
        }
        if (ec) return deliver_end(*link, ec);
        std::array<char, kReadChunkBytes> chunk;
        std::size_t taken = 0;
        while (taken < kReadBudgetBytes) {
            const auto n = link->socket.read_some(asio::buffer(chunk), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            // Frames already read are still handled; the next wait reports the end again.
            if (ec && taken > 0) break;
            if (ec) return deliver_end(*link, ec);
            link->reader.feed({chunk.data(), n});
            taken += n;
            if (n < chunk.size()) break;
        }
        take_frames(link);
    });
}

// Takes frames apart until a message is ready for the task, answering Pings on the way.
void take_frames(const std::shared_ptr<Link>& link) {
    while (!link->input && !link->stopping) {
        auto next = link->reader.next();
        if (std::holds_alternative<frames::Reader::NeedMore>(next)) {
            // Resumed by the next write once the Pongs are out.
            if (link->control_out.size() > kControlBacklogBytes) {
                link->read_paused = true;
                return;
            }
            return wait_readable(link);
        }
        if (auto* failure = std::get_if<frames::Reader::Failure>(&next)) {
            // A broken frame, text that is no UTF-8 or a message over the limit: the framing
            // says why in its own Close frame, and the connection ends like a read error.
            link->close_out = frames::close_frame(failure->code);
            return deliver_end(*link, asio::error::invalid_argument);
        }
        auto& message = std::get<frames::Reader::Message>(next);
        switch (message.opcode) {
            case frames::Opcode::ping:
                link->control_out += frames::control_frame(frames::Opcode::pong, message.payload);
                [[fallthrough]];
            case frames::Opcode::pong:
                link->control_seen = true;
                link->notify();
                break;
            case frames::Opcode::close:
                // Answered with the client's own code, as the closing handshake asks.
                link->close_out =
                    frames::control_frame(frames::Opcode::close, std::string_view{message.payload}.substr(0, 2));
                return deliver_end(*link, asio::error::eof);
            default:
                link->input = Incoming{{}, message.opcode == frames::Opcode::binary, std::move(message.payload)};
                link->notify();
                return;
        }
    }
}

std::optional<Incoming> take_input(const std::shared_ptr<Link>& link) {
    if (!link->input) return std::nullopt;
    auto incoming = std::move(link->input);
    link->input.reset();
    if (!link->reader_done && !link->stopping) take_frames(link);
    return incoming;
}

// Ends the reads: a pending wait is cancelled.
void stop_reader(Link& link) {
    link.stopping = true;
    link.input.reset();
    if (!link.reading) link.reader_done = true;
    boost::system::error_code ignored;
    link.socket.cancel(ignored);
}

// One write of the Pongs the framing owes, the batch and a Close the framing owes, in that order;
// ended by closing the socket when it is not done by `deadline`. The batch is empty afterwards.
// Once a Close is out, nothing follows it.
asio::awaitable<bool> flush(Link& link, Batch& batch, Clock::time_point deadline) {
    if (link.close_sent) {
        batch.clear();
        co_return true;
    }
    if (batch.empty() && link.control_out.empty() && link.close_out.empty()) co_return true;
    std::string control = std::exchange(link.control_out, std::string{});
    std::string close = std::exchange(link.close_out, std::string{});
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(2 + 2 * batch.messages.size());
    if (!control.empty()) buffers.push_back(asio::buffer(control));
    for (std::size_t i = 0; i < batch.messages.size(); ++i) {
        buffers.push_back(asio::buffer(batch.heads[i].bytes.data(), batch.heads[i].size));
        buffers.push_back(asio::buffer(batch.messages[i]->text));
    }
    if (!close.empty()) {
        buffers.push_back(asio::buffer(close));
        link.close_sent = true;
    }
    link.writing = true;
    link.write_deadline = deadline;
    link.arm(deadline);
    auto [ec, n] = co_await asio::async_write(link.socket, buffers, kAsTuple);
    link.writing = false;
    batch.clear();
    if (!ec && link.read_paused && !link.stopping) {
        link.read_paused = false;
        take_frames(link.shared_from_this());
    }
    co_return !ec;
}

asio::awaitable<bool> send_message(Link& link, const MessagePtr& message, Clock::time_point deadline) {
    Batch one;
    one.add(message);
    co_return co_await flush(link, one, deadline);
}

// A connection that ends without a close of its own still owes what the framing queued: the
// answer to a Close, or the Close that says why a frame was refused.
asio::awaitable<void> end_quietly(std::shared_ptr<Link> link) {
    stop_reader(*link);
    if (link->control_out.empty() && link->close_out.empty()) co_return;
    while (!link->reader_done) co_await link->sleep(Clock::time_point::max());
    Batch none;
    co_await flush(*link, none, Clock::now() + kCloseWriteLimit);
    boost::system::error_code ignored;
    link->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// invalid_session with the reason, then the Close frame with the code and the same reason.
// The Close frame goes out after the reads have stopped, so the task never waits for the
// client's answering Close.
asio::awaitable<void> close_with(std::shared_ptr<Link> link, CloseCode close) {
    // The framing's Close came first (the client's own, or a refused frame): it alone ends the
    // connection, since nothing may follow a Close.
    if (link->close_sent || !link->close_out.empty()) co_return co_await end_quietly(std::move(link));
    co_await send_message(*link, write_invalid_session(close.reason), Clock::now() + kCloseWriteLimit);
    stop_reader(*link);
    while (!link->reader_done) co_await link->sleep(Clock::time_point::max());
    if (link->close_out.empty()) {  // else the client's Close came meanwhile, and its answer ends it
        std::string payload;
        payload.push_back(static_cast<char>(close.code >> 8));
        payload.push_back(static_cast<char>(close.code & 0xff));
        payload.append(close.reason);  // every reason fits in a control frame
        link->close_out = frames::control_frame(frames::Opcode::close, payload);
    }
    Batch none;
    // A client that reads nothing must not pin the task: the deadline closes the socket.
    co_await flush(*link, none, Clock::now() + kCloseWriteLimit);
    boost::system::error_code ignored;
    link->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// A small generator for the loop's fair start; quality is irrelevant, cost is not.
struct Xorshift {
    std::uint64_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state);
    }
};

struct Identified {
    core::UserId user = 0;
    Digest token_hash{};
    std::uint32_t intents = 0;
};

using Phase = std::variant<Identified, CloseCode, std::monostate>;  // monostate: ended without close

// Waits for identify: one interval, restarted by every Ping or Pong.
asio::awaitable<Phase> await_identify(std::shared_ptr<Link> link, AppState& state, std::chrono::milliseconds interval) {
    auto deadline = Clock::now() + interval;
    for (;;) {
        if (auto incoming = take_input(link)) {
            if (incoming->error) co_return std::monostate{};
            if (incoming->binary) co_return kBinary;
            auto message = read_client_message(incoming->text);
            if (!message) co_return kInvalidMessage;
            auto* identify = std::get_if<ClientMessage::Identify>(&message->value);
            if (!identify) co_return kIdentifyFirst;
            if (identify->protocol_version != kProtocolVersion) co_return kBadVersion;
            auto user = state.session_user(identify->token);
            if (!user) co_return kTokenInvalid;
            co_return Identified{*user, sha256(identify->token), identify->intents};
        }
        if (link->control_seen) {
            link->control_seen = false;
            deadline = Clock::now() + interval;
        }
        if (!link->control_out.empty()) {
            Batch none;
            if (!co_await flush(*link, none, deadline)) co_return std::monostate{};
            continue;
        }
        if (Clock::now() >= deadline) co_return kNoIdentify;
        co_await link->sleep(deadline);
    }
}

ClientOpOutcome handle_client_message(AppState& state, GatewayConnection& connection, const ClientMessage& message) {
    if (std::holds_alternative<ClientMessage::Identify>(message.value)) return kAlreadyIdentified;
    if (std::holds_alternative<ClientMessage::Heartbeat>(message.value)) {
        {
            std::scoped_lock lock{state.data_mutex};
            if (!state.data.sessions.contains(connection.token_hash)) return kSessionEnded;
        }
        connection.heartbeat_deadline = Clock::now() + 2 * connection.heartbeat_interval;
        return Reply{write_heartbeat_ack()};
    }
    handle_voice_op(state, connection.connection_id, connection.user, message);
    return Continue{};
}

// The close rules of events that name this connection's member, on the event as published.
std::optional<CloseCode> closes_connection(const core::Event& event, core::UserId user) {
    if (auto* banned = std::get_if<core::MemberBanned>(&event); banned && banned->ban.user == user) return kBanned;
    if (auto* removed = std::get_if<core::BotRemoved>(&event); removed && removed->user == user) return kRemoved;
    if (auto* kicked = std::get_if<core::MemberKicked>(&event); kicked && kicked->user == user) return kKicked;
    return std::nullopt;
}

enum class Source { queue, events, socket, deadline };
constexpr std::array<Source, 4> kSources = {Source::queue, Source::events, Source::socket, Source::deadline};

using EventReceiver = EventChannel::LocalReceiver;

// What one event means to this connection, decided before anything is sent: the mirrored event
// may be overwritten while a send waits.
struct EventOutcome {
    MessagePtr dispatch;
    MessagePtr resync;
    std::optional<CloseCode> close;
};

EventOutcome take_event(AppState& state, GatewayConnection& connection, const EventChannel::Value& published) {
    EventOutcome outcome;
    auto filtered = filter_event(state.community_mutex, state.community, connection, *published);
    if (filtered.dispatch == Filtered::Dispatch::published) {
        outcome.dispatch = shared_dispatch(published);
    } else if (filtered.dispatch == Filtered::Dispatch::rewritten) {
        outcome.dispatch = write_dispatch(published->seq, *filtered.rewritten);
    }
    if (filtered.resync) outcome.resync = write_resync(*filtered.resync);
    outcome.close = closes_connection(published->event, connection.user);
    return outcome;
}

// The identified connection's life: one loop over its own queue, the broadcast, the socket and
// the heartbeat deadline. A woken connection handles whatever is ready before it sleeps again,
// and what it sends meanwhile goes out in as few writes as the batch limits allow; one write is
// in flight at a time. Returns the close it ended with; none when a write failed or the client
// went away, which ends the connection without a close of ours.
asio::awaitable<std::optional<CloseCode>> run_identified(std::shared_ptr<Link> link, AppState& state,
                                                         GatewayConnection& connection, EventReceiver& events,
                                                         ConnectionReceiver& queue) {
    Xorshift random{connection.connection_id * 0x9e3779b97f4a7c15ull + 1};
    link->notified = true;  // events may have arrived before the wakers were in place
    Batch batch;
    // What the batch took from the queue counts against the queue's limit until it is written.
    // Once the queue has overflowed, the connection only finishes what it took before it closes.
    const auto write_batch = [&](Clock::time_point deadline) -> asio::awaitable<bool> {
        if (queue.is_overflowed()) deadline = std::min(deadline, Clock::now() + kCloseWriteLimit);
        const bool written = co_await flush(*link, batch, deadline);
        queue.passed_on();
        co_return written;
    };
    // What was taken goes out before the loop ends with a close; a failed write ends it without.
    // Before a close the last messages get a moment of their own, as the close itself does: the
    // heartbeat deadline may be what ended the loop.
    const auto flush_then = [&](std::optional<CloseCode> close) -> asio::awaitable<std::optional<CloseCode>> {
        const auto deadline = close ? Clock::now() + kCloseWriteLimit : connection.heartbeat_deadline;
        if (!co_await write_batch(deadline)) co_return std::nullopt;
        co_return close;
    };
    for (;;) {
        if (!link->notified) {
            if (!batch.empty() || !link->control_out.empty()) {
                if (!co_await write_batch(connection.heartbeat_deadline)) co_return std::nullopt;
                continue;  // more may have come while the write was in flight
            }
            link->arm(connection.heartbeat_deadline);
            co_await link->park();
        }
        link->notified = false;
        if (batch.full()) {
            if (!co_await write_batch(connection.heartbeat_deadline)) co_return std::nullopt;
        }
        const auto first = random.next() % kSources.size();
        for (std::size_t i = 0; i < kSources.size(); ++i) {
            const auto source = kSources[(first + i) % kSources.size()];
            if (source == Source::queue) {
                // Messages for this connection were dropped: it fell too far behind its own queue,
                // as a lagging one falls behind the broadcast, and goes the same way.
                if (queue.is_overflowed()) co_return co_await flush_then(kTooSlow);
                if (queue.is_empty()) continue;
                auto message = queue.try_recv();
                if (!message) continue;
                link->notified = true;  // look again before sleeping: more may wait
                batch.add(std::move(*message));
                break;
            }
            if (source == Source::events) {
                auto received = events.try_recv();
                if (std::holds_alternative<EventChannel::Empty>(received)) continue;
                link->notified = true;
                if (std::holds_alternative<EventChannel::Lagged>(received)) co_return co_await flush_then(kTooSlow);
                auto outcome = take_event(state, connection, *std::get<const EventChannel::Value*>(received));
                if (outcome.dispatch) batch.add(std::move(outcome.dispatch));
                if (outcome.resync) batch.add(std::move(outcome.resync));
                if (outcome.close) co_return co_await flush_then(outcome.close);
                break;
            }
            if (source == Source::socket) {
                auto incoming = take_input(link);
                if (!incoming) continue;
                link->notified = true;
                link->control_seen = false;
                if (incoming->error) co_return co_await flush_then(std::nullopt);
                if (incoming->binary) co_return co_await flush_then(kBinary);
                auto message = read_client_message(incoming->text);
                if (!message) co_return co_await flush_then(kInvalidMessage);
                auto outcome = handle_client_message(state, connection, *message);
                if (auto* close = std::get_if<CloseCode>(&outcome)) co_return co_await flush_then(*close);
                if (auto* reply = std::get_if<Reply>(&outcome)) batch.add(std::move(reply->message));
                break;
            }
            if (Clock::now() >= connection.heartbeat_deadline) co_return co_await flush_then(kNoHeartbeat);
        }
    }
}

// The start of the event stream for an accepted identify: the member's view as `ready`, the
// visible sets and view permissions, and the subscription. A plain function, so the view lives on
// the stack for the moment it takes and never in the connection's long-lived frame.
std::pair<std::unique_ptr<EventReceiver>, MessagePtr> start_stream(AppState& state, GatewayConnection& connection,
                                                                   const asio::any_io_executor& executor) {
    // The loop's group of receivers: all connections on it share one wake per event.
    const void* loop = &asio::query(executor, asio::execution::context);
    auto post = [executor](std::function<void()> wake) { asio::post(executor, std::move(wake)); };
    std::unique_ptr<EventReceiver> events;
    std::optional<core::CommunityView> view;
    {
        // One hold: every change before the subscription is in the view, every later one
        // arrives as an event, none twice.
        std::scoped_lock lock{state.community_mutex};
        view = core::view_for(state.community, connection.user);
        take_view(connection, state.community, *view);
        events = state.events.subscribe_local(loop, post);
    }
    return {std::move(events), write_ready(connection.user, *view)};
}

asio::awaitable<void> run_connection(std::shared_ptr<Link> link, std::shared_ptr<AppState> state) {
    const std::chrono::milliseconds interval{state->config.gateway.heartbeat_interval_ms};
    // Until identify, the connection's deadline is the identify deadline: one interval.
    if (!co_await send_message(*link, write_hello(state->config.gateway.heartbeat_interval_ms),
                               Clock::now() + interval)) {
        co_return;
    }

    take_frames(link);

    auto phase = co_await await_identify(link, *state, interval);
    if (auto* close = std::get_if<CloseCode>(&phase)) {
        co_await close_with(link, *close);
        co_return;
    }
    auto* identified = std::get_if<Identified>(&phase);
    if (!identified) {
        co_await end_quietly(link);
        co_return;
    }

    GatewayConnection connection;
    connection.heartbeat_interval = interval;
    connection.state = state;
    connection.user = identified->user;
    connection.token_hash = identified->token_hash;
    connection.intents = identified->intents;
    auto [events, ready] = start_stream(*state, connection, link->executor);
    // Runs on this loop, from the group's wake: it only marks the connection and hands it back.
    events->set_waker([raw = link.get()] { raw->notify(); });
    if (!co_await send_message(*link, ready, Clock::now() + 2 * interval)) {
        stop_reader(*link);
        co_return;
    }
    ready.reset();
    log::debug(kTarget, "Gateway: Benutzer {} verbunden", connection.user);
    auto [id, receiver] = register_connection(*state);
    connection.connection_id = id;
    std::optional<ConnectionReceiver> queue{std::move(receiver)};
    link->queue = &*queue;
    queue->set_waker(Link::queue_waker(link));
    record_bot_connection(*state, connection.user, true);
    connection.heartbeat_deadline = Clock::now() + 2 * interval;

    auto close = co_await run_identified(link, *state, connection, *events, *queue);

    link->queue = nullptr;
    queue.reset();
    events.reset();
    leave_voice_on_close(*state, connection.connection_id, connection.user);
    {
        std::scoped_lock lock{state->connections_mutex};
        state->connections.erase(connection.connection_id);
    }
    record_bot_connection(*state, connection.user, false);
    if (close) {
        co_await close_with(link, *close);
    } else {
        co_await end_quietly(link);
    }
    log::debug(kTarget, "Gateway: Benutzer {} getrennt", connection.user);
}

bool header_has_token(const net::HttpServer::Request& request, http::field field, std::string_view token) {
    auto value = request[field];
    std::string_view text{value.data(), value.size()};
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (net::header_name_equals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return false;
}

// The refusal of a request that is no valid opening handshake, or none when it is one.
std::optional<http::status> refusal(const net::HttpServer::Request& request) {
    if (!header_has_token(request, http::field::connection, "upgrade")) return http::status::bad_request;
    if (!header_has_token(request, http::field::upgrade, "websocket")) return http::status::bad_request;
    if (request[http::field::sec_websocket_version] != "13") return http::status::bad_request;
    if (request.find(http::field::sec_websocket_key) == request.end()) return http::status::bad_request;
    if (request.version() < 11) return http::status::upgrade_required;  // HTTP/1.0 has no protocol switch
    return std::nullopt;
}

void log_request(Clock::time_point started, unsigned status) {
    if (!log::enabled(kRequestTarget, log::Level::debug)) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    log::debug(kRequestTarget, "GET {} → {} in {} ms", kGatewayPath, status, elapsed.count());
}

}  // namespace

void record_bot_connection(AppState& state, core::UserId user, bool connected) {
    const auto now = now_ms();
    std::scoped_lock lock{state.data_mutex};
    auto& bots = state.data.bots;
    auto bot = bots.first_of(user);  // the first bot in id order only
    if (bot == bots.end()) return;
    bots.update(bot, [&](Bot& b) {
        auto& stats = b.stats;
        if (connected) {
            ++stats.connections_open;
            ++stats.connections_total;
            stats.last_connected_ms = now;
        } else {
            if (stats.connections_open > 0) --stats.connections_open;
            stats.last_disconnected_ms = now;
        }
    });
}

asio::awaitable<void> upgrade(beast::tcp_stream stream, net::HttpServer::Request request, std::string already_read,
                              std::shared_ptr<AppState> state) {
    const auto started = Clock::now();
    if (auto refused = refusal(request)) {
        http::response<http::string_body> response{*refused, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = *refused == http::status::upgrade_required ? "WebSocket-Upgrade nicht möglich"
                                                                      : "kein gültiger WebSocket-Handshake";
        if (*refused == http::status::upgrade_required) response.set(http::field::upgrade, "websocket");
        response.keep_alive(false);
        response.prepare_payload();
        log_request(started, response.result_int());
        co_await http::async_write(stream, response, kAsTuple);
        boost::system::error_code ignored;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_return;
    }
    asio::ip::tcp::socket socket{stream.get_executor()};
    {
        // The WebSocket layer checks the handshake and answers it; it reads nothing for that, so
        // the socket leaves it with no byte of the client's held back, and the framing takes over.
        Ws ws{stream.release_socket()};
        auto [ec] = co_await ws.async_accept(request, kAsTuple);
        log_request(started, ec ? 400 : 101);
        if (ec) co_return;
        socket = std::move(ws.next_layer());
    }
    boost::system::error_code ec;
    socket.non_blocking(true, ec);  // reads take what is there once the socket is readable
    if (ec) co_return;
    auto link = std::make_shared<Link>(std::move(socket));
    // Frames that came in with the request are the first the reader takes apart, before it ever
    // waits on the socket.
    link->reader.feed(already_read);
    // A task of its own, so that this one ends and frees the HTTP stream and the request it holds.
    const auto executor = link->executor;
    asio::co_spawn(executor, run_connection(std::move(link), std::move(state)), asio::detached);
}

void install(net::HttpServer& server, std::shared_ptr<AppState> state) {
    server.add_upgrade(std::string{kGatewayPath},
                       [state = std::move(state)](beast::tcp_stream stream, net::HttpServer::Request request,
                                                  std::string already_read) {
                           return upgrade(std::move(stream), std::move(request), std::move(already_read), state);
                       });
}

}  // namespace corvane::server::gateway
