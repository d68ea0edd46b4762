#include "sfu/src/udp.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace corvane::sfu {
namespace {

namespace net = boost::asio;
using Udp = net::ip::udp;
using namespace std::chrono_literals;

// Collects what the unit logs, so the texts operators grep for are checked byte for byte.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy taken under the sink's lock, so callers can walk the lines while the loop's
    // thread keeps logging.
    std::vector<std::string> lines() {
        std::scoped_lock lock{mutex_};
        return lines_;
    }
    // Works on one snapshot, so lines logged while it counts are not seen; callers that wait for a
    // line must poll it.
    int count_starting(const std::string& prefix) {
        int n = 0;
        for (const auto& l : lines())
            if (l.starts_with(prefix)) ++n;
        return n;
    }

protected:
    // base_sink calls this with its mutex held. Only the payload is kept, not the formatted line,
    // so prefixes match the message text without a timestamp or level.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Wire bytes of a packet, used both to build what clients send and what they are expected to
// receive.
std::vector<std::uint8_t> bytes_of(const SfuPacket& p) { return p.encode(); }

// A voice client on loopback, speaking through plain blocking calls.
class Client {
public:
    // Port 0 lets the OS choose a free port; endpoint() reports the port it chose.
    explicit Client(net::io_context& io) : socket_(io, Udp::endpoint{net::ip::address_v4::loopback(), 0}) {}

    void send(const std::vector<std::uint8_t>& datagram, const Udp::endpoint& to) {
        socket_.send_to(net::buffer(datagram), to);
    }
    // poll on the raw descriptor gives the blocking receive a timeout, so a missing datagram fails
    // the check instead of hanging the test. The 2000-byte buffer exceeds every datagram the unit
    // relays in these tests.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout = 2000ms) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        // poll returns 0 on timeout and a negative value on error; both give nullopt.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        std::vector<std::uint8_t> buffer(2000);
        Udp::endpoint from;
        // Shrinks the buffer to the received size so comparisons see exactly the datagram's bytes.
        buffer.resize(socket_.receive_from(net::buffer(buffer), from));
        return buffer;
    }
    Udp::endpoint endpoint() const { return socket_.local_endpoint(); }

private:
    Udp::socket socket_;
};

class ForwardingLoopTest : public testing::Test {
protected:
    // Any logger already registered under the unit's target is dropped first, because spdlog
    // refuses a second logger with the same name. The new trace-level logger feeds the capture
    // sink, so every message the unit emits is recorded.
    void SetUp() override {
        sink = std::make_shared<CaptureSink>();
        spdlog::drop(udp::kLogTarget);
        auto logger = std::make_shared<spdlog::logger>(udp::kLogTarget, sink);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);

        auto socket = udp::bind_socket(io.get_executor(), {net::ip::address_v4::loopback(), 0});
        ASSERT_TRUE(socket) << socket.error().message();
        // The receiver is kept in an optional so a test can destroy it and run on without a
        // listener.
        auto [sender, receiver] = make_removal_queue();
        removals.emplace(std::move(receiver));
        unit = udp::ForwardingUnit::start(std::move(socket.value()), router, std::move(sender),
                                          udp::LoopTimings{10ms, 30ms});
        // The work guard keeps io.run from returning while the unit is idle between datagrams.
        thread = std::thread([this] { io.run(); });
    }
    // Asks the unit to stop, then waits up to 200 x 10ms = 2s for running() to turn false before
    // destroying it. Only then is the work guard released, io stopped and the thread joined, and
    // the logger dropped so the next test can register its own.
    void TearDown() override {
        if (unit) unit->stop();
        for (int i = 0; unit && unit->running() && i < 200; ++i) std::this_thread::sleep_for(10ms);
        unit.reset();
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
        spdlog::drop(udp::kLogTarget);
    }

    // Joins a participant and binds `client` to it with its Hello.
    Admission join(Client& client, RoomId room, UserId user) {
        // The router admits the participant first; the Hello then carries its ticket. Once the
        // HelloAck naming the participant arrives, the unit has bound this client's endpoint, so
        // later sends from it are recognised.
        auto admission = router->add_participant(room, user);
        client.send(bytes_of({Hello{admission.ticket}}), unit->local_endpoint());
        EXPECT_EQ(client.receive(), bytes_of({HelloAck{admission.participant}}));
        return admission;
    }
    // Polls try_receive every 5ms until `within` runs out; 100ms, for instance, gives up to 20
    // tries. Needs `removals` to still hold a receiver.
    std::optional<RemovedParticipant> next_removal(std::chrono::milliseconds within) {
        for (auto waited = 0ms; waited < within; waited += 5ms) {
            if (auto r = removals->try_receive()) return r;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Nanoseconds added to the router's clock; tests bump it to make router time jump forward at
    // once.
    std::atomic<std::int64_t> clock_ns{0};
    // The router's clock reads one hour past a default MonoTime plus clock_ns, so it only moves
    // when a test changes clock_ns.
    std::shared_ptr<SharedRouter> router = std::make_shared<SharedRouter>(
        [this] { return MonoTime{} + std::chrono::hours(1) + std::chrono::nanoseconds(clock_ns.load()); });
    std::shared_ptr<CaptureSink> sink;
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    std::optional<RemovalReceiver> removals;
    std::unique_ptr<udp::ForwardingUnit> unit;
    std::thread thread;
    // Never run: the clients use only blocking calls on their sockets, so this context merely owns
    // them.
    net::io_context clients;
};

TEST_F(ForwardingLoopTest, TwoClientsExchangeAudioAndVideo) {
    Client a{clients};
    Client b{clients};
    const auto unit_at = unit->local_endpoint();
    const Admission pa = join(a, 1, 10);
    const Admission pb = join(b, 1, 11);
    // pa announces stream 1 and pb watches it before any media is sent.
    router->set_streams(pa.participant, std::vector<std::uint8_t>{1});
    const std::vector<WatchedStream> watch{{pa.participant, 1}};
    router->set_watching(pb.participant, watch);

    const std::vector<std::uint8_t> frame(160, 0x5C);
    const auto from_a = bytes_of({Audio{pa.participant, 1, 2, 3, frame}});
    a.send(from_a, unit_at);
    EXPECT_EQ(b.receive(), from_a);  // relayed byte for byte
    const auto from_b = bytes_of({Audio{pb.participant, 4, 5, 6, frame}});
    b.send(from_b, unit_at);
    EXPECT_EQ(a.receive(), from_b);

    const std::vector<std::uint8_t> picture(1100, 0x77);
    const auto screen = bytes_of({Video{pa.participant, 1, 7, 8, 9, 10, 11, picture}});
    a.send(screen, unit_at);
    EXPECT_EQ(b.receive(), screen);
    const auto keyframe = bytes_of({KeyframeRequest{pa.participant, 1}});
    b.send(keyframe, unit_at);
    EXPECT_EQ(a.receive(), keyframe);

    // An oversized datagram is refused and the loop goes on.
    a.send(std::vector<std::uint8_t>(1300, 0x43), unit_at);
    b.send(bytes_of({Ping{5, 6}}), unit_at);
    EXPECT_EQ(b.receive(), bytes_of({Pong{5, 6}}));
    // Only one Pong comes back; the oversized datagram drew no reply.
    EXPECT_EQ(b.receive(50ms), std::nullopt);

    const auto stats = router->stats();
    // Four copies: a's audio, b's audio, the video and the keyframe request. The ping and the
    // refused datagram are not counted.
    EXPECT_EQ(stats.forwarded, 4u);
    EXPECT_EQ(to_string(stats.dropped), "{Malformed(TooLarge): 1}");
    const auto a_at = a.endpoint();
    // The refusal is logged once and names the sender's port.
    EXPECT_EQ(sink->count_starting(fmt::format("Datagramm verworfen from=127.0.0.1:{} reason=Malformed(TooLarge)",
                                               a_at.port())),
              1);
    // A statistics line follows each change of the counters, and only a change.
    const std::string expected = "SFU-Zähler forwarded=4 dropped={Malformed(TooLarge): 1} video_dropped=0";
    // Waits up to 2s for the final report, then 100ms more so that any repeated report would have
    // time to appear.
    for (int i = 0; i < 200 && sink->count_starting(expected) == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> reports;
    for (const auto& line : sink->lines())
        if (line.starts_with("SFU-Zähler")) reports.push_back(line);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), expected);
    // adjacent_find finds two equal neighbouring reports; finding none means no report repeated
    // the one before it.
    EXPECT_EQ(std::adjacent_find(reports.begin(), reports.end()), reports.end());
}

// Holds the loop's only thread while a test queues datagrams on the unit's socket, so that the
// loop finds them all there at once and takes them as one batch when released.
class HeldLoop {
public:
    // Posts a handler that signals it has started and then blocks on the release future it owns.
    // The constructor waits for that signal, so when it returns the loop's thread is stuck inside
    // the handler.
    explicit HeldLoop(net::io_context& io) {
        auto holding = holding_.get_future();
        net::post(io, [this, released = release_.get_future()] {
            holding_.set_value();
            released.wait();
        });
        holding.wait();
    }
    // Releasing here keeps a test that fails early from leaving the loop's thread blocked, which
    // would hang the join in TearDown.
    ~HeldLoop() { release(); }
    void release() {
        // A promise's value can be set only once, so released_ makes release safe to call twice.
        if (!released_) release_.set_value();
        released_ = true;
    }

private:
    std::promise<void> holding_;
    std::promise<void> release_;
    bool released_ = false;
};

TEST_F(ForwardingLoopTest, ABatchIsDecidedAndSentInArrivalOrderAcrossRoomsAndATicket) {
    Client a{clients};
    Client b{clients};
    Client c{clients};
    Client d{clients};
    Client e{clients};
    Client f{clients};
    // Room 1 holds a, b and c, and later f; room 2 holds d and e. Nothing crosses between the
    // rooms.
    const Admission pa = join(a, 1, 10);
    const Admission pb = join(b, 1, 11);
    join(c, 1, 12);
    const Admission pd = join(d, 2, 20);
    const Admission pe = join(e, 2, 21);
    const Admission pf = router->add_participant(1, 13);  // presents its ticket inside the batch
    const auto audio = [](const Admission& from, std::uint16_t seq) {
        return bytes_of({Audio{from.participant, seq, 0, 0, {}}});
    };

    HeldLoop held{io};
    const auto unit_at = unit->local_endpoint();
    a.send(audio(pa, 1), unit_at);
    d.send(audio(pd, 2), unit_at);
    f.send(bytes_of({Hello{pf.ticket}}), unit_at);
    b.send(audio(pb, 3), unit_at);  // f is bound by now: it hears this one, not the first
    e.send(audio(pe, 4), unit_at);
    a.send(audio(pa, 5), unit_at);
    held.release();

    // Nobody hears its own audio, and f misses pa's first datagram because its Hello came later.
    // Counting copies: 2 + 1 + 3 + 1 + 3 = 10, matching forwarded below.
    const std::vector<std::pair<Client*, std::vector<std::vector<std::uint8_t>>>> expected{
        {&a, {audio(pb, 3)}},
        {&b, {audio(pa, 1), audio(pa, 5)}},
        {&c, {audio(pa, 1), audio(pb, 3), audio(pa, 5)}},
        {&d, {audio(pe, 4)}},
        {&e, {audio(pd, 2)}},
        {&f, {bytes_of({HelloAck{pf.participant}}), audio(pb, 3), audio(pa, 5)}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [client, datagrams] = expected[i];
        for (const auto& datagram : datagrams) EXPECT_EQ(client->receive(), datagram) << "client " << i;
        // A short wait with nothing arriving shows the client got no extra copy.
        EXPECT_EQ(client->receive(20ms), std::nullopt) << "client " << i;
    }
    EXPECT_EQ(router->stats().forwarded, 10u);
}

// A batch whose copies exceed what one send call takes leaves in several calls, still in order.
TEST_F(ForwardingLoopTest, ABatchWithMoreCopiesThanOneSendCallTakesKeepsItsOrder) {
    constexpr std::size_t kMembers = 20;
    // Each datagram goes to the 19 other members, so 60 x 19 = 1140 copies.
    constexpr std::uint16_t kDatagrams = 60;  // 60 x 19 copies: more than one call's 1024
    std::vector<std::unique_ptr<Client>> members;
    std::vector<Admission> admitted;
    for (std::size_t i = 0; i < kMembers; ++i) {
        members.push_back(std::make_unique<Client>(clients));
        admitted.push_back(join(*members.back(), 3, 30 + i));
    }
    // Senders rotate by seq % 20, so member 0 sends seq 0, 20 and 40.
    const auto from = [&](std::uint16_t seq) -> std::size_t { return seq % kMembers; };
    const auto audio = [&](std::uint16_t seq) {
        return bytes_of({Audio{admitted[from(seq)].participant, seq, 0, 0, {}}});
    };

    HeldLoop held{io};
    for (std::uint16_t seq = 0; seq < kDatagrams; ++seq) members[from(seq)]->send(audio(seq), unit->local_endpoint());
    held.release();

    for (std::size_t m = 0; m < kMembers; ++m) {
        for (std::uint16_t seq = 0; seq < kDatagrams; ++seq) {
            if (from(seq) == m) continue;
            // ASSERT stops at the first datagram out of order rather than flooding the output with
            // follow-on mismatches.
            ASSERT_EQ(members[m]->receive(), audio(seq)) << "member " << m << ", datagram " << seq;
        }
        EXPECT_EQ(members[m]->receive(20ms), std::nullopt) << "member " << m;
    }
    EXPECT_EQ(router->stats().forwarded, kDatagrams * (kMembers - 1));
}

TEST_F(ForwardingLoopTest, AFailedCopyIsLoggedAndTheNextTargetStillServed) {
    Client a{clients};
    Client b{clients};
    Client c{clients};
    const Admission pa = join(a, 1, 10);
    join(b, 1, 11);
    // Bound straight through the router to an IPv6 address the IPv4 socket cannot send to.
    const Admission unreachable = router->add_participant(1, 12);
    // The address has only its last byte set and is logged as [::1]:9; the unit's IPv4 socket
    // cannot reach it.
    SocketAddress v6;
    v6.v6 = true;
    v6.ip[15] = 1;
    v6.port = 9;
    std::vector<SocketAddress> ignored;
    // Deciding a Hello from that address binds the participant there without any client socket.
    ASSERT_EQ(router->decide(bytes_of({Hello{unreachable.ticket}}), v6, ignored),
              RouteOutcome{Reply{SfuPacket{HelloAck{unreachable.participant}}}});
    // c joins after the unreachable participant, so it is a target beside it in room 1.
    join(c, 1, 13);

    const auto frame = bytes_of({Audio{pa.participant, 1, 2, 3, {}}});
    a.send(frame, unit->local_endpoint());
    EXPECT_EQ(b.receive(), frame);
    EXPECT_EQ(c.receive(), frame);
    EXPECT_EQ(sink->count_starting("Weiterleiten fehlgeschlagen addr=[::1]:9 error="), 1);
    EXPECT_EQ(router->stats().forwarded, 3u);  // counted when decided, sent or not
}

TEST_F(ForwardingLoopTest, AClientThatVanishedCostsTheOthersNothing) {
    Client a{clients};
    Client b{clients};
    auto c = std::make_unique<Client>(clients);
    const Admission pa = join(a, 1, 10);
    join(b, 1, 11);
    join(*c, 1, 12);
    c.reset();  // its port now answers with ICMP "unreachable", reported on the unit's socket

    // Twenty rounds, each of which must reach b; if the reported error stopped the loop, a later
    // round would time out.
    for (std::uint16_t i = 0; i < 20; ++i) {
        const auto frame = bytes_of({Audio{pa.participant, i, 0, 0, {}}});
        a.send(frame, unit->local_endpoint());
        EXPECT_EQ(b.receive(), frame) << i;
    }
    EXPECT_TRUE(unit->running());
}

TEST_F(ForwardingLoopTest, QuietLoopLogsNoStatistics) {
    std::this_thread::sleep_for(120ms);  // several statistics ticks, none with news
    EXPECT_EQ(sink->count_starting("SFU-Zähler"), 0);
}

TEST_F(ForwardingLoopTest, SilentParticipantIsReportedOnceAndByeIsNot) {
    Client quiet{clients};
    Client leaving{clients};
    const Admission q = join(quiet, 4, 40);
    const Admission l = join(leaving, 4, 41);
    // The Bye removes `leaving` at once, and the loop below waits up to 100 x 5ms for the router
    // to drop it.
    leaving.send(bytes_of({Bye{}}), unit->local_endpoint());
    for (int i = 0; i < 100 && router->inspect([&](const SfuRouter& r) { return r.participant(l.participant); });
         ++i)
        std::this_thread::sleep_for(5ms);

    // Sixteen seconds of router time pass in one step, with no datagram from the quiet client.
    clock_ns += std::chrono::nanoseconds(16s).count();
    EXPECT_EQ(next_removal(2000ms), (RemovedParticipant{4, 40, q.participant}));
    // No second notice follows, neither a repeat for q nor one for the participant that said Bye.
    EXPECT_EQ(next_removal(100ms), std::nullopt);
    EXPECT_EQ(sink->count_starting(fmt::format("Voice-Teilnehmer inaktiv, entfernt participant={}", q.participant)),
              1);
    EXPECT_EQ(sink->count_starting("Voice-Teilnehmer inaktiv"), 1);
}

TEST_F(ForwardingLoopTest, RemovalsGoOnWithoutAListenerAndStopEndsTheQueue) {
    Client quiet{clients};
    const Admission q = join(quiet, 4, 40);

    // The listener is waiting when the unit stops: it learns that no notice will come.
    std::promise<std::optional<RemovedParticipant>> last;
    // bind_executor runs the handler on the unit's io_context, the same thread that runs the loop.
    removals->async_receive(net::bind_executor(io, [&last](std::optional<RemovedParticipant> r) { last.set_value(r); }));
    clock_ns += std::chrono::nanoseconds(16s).count();
    auto first = last.get_future();
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(first.get(), (RemovedParticipant{4, 40, q.participant}));

    std::promise<std::optional<RemovedParticipant>> closed;
    removals->async_receive(
        net::bind_executor(io, [&closed](std::optional<RemovedParticipant> r) { closed.set_value(r); }));
    // Stopping the unit ends the queue, so the waiting receive completes with nullopt instead of
    // hanging.
    unit->stop();
    auto end = closed.get_future();
    ASSERT_EQ(end.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(end.get(), std::nullopt);
    EXPECT_FALSE(unit->running());
    EXPECT_EQ(sink->count_starting("SFU beendet"), 0);  // a requested stop is no failure
}

TEST_F(ForwardingLoopTest, SweepWorksAfterTheListenerIsGone) {
    Client quiet{clients};
    const Admission q = join(quiet, 4, 40);
    // Destroying the receiver leaves the sender with no listener; the sweep must still remove q
    // and the unit keep running.
    removals.reset();
    clock_ns += std::chrono::nanoseconds(16s).count();
    for (int i = 0; i < 200 && router->inspect([&](const SfuRouter& r) { return r.participant(q.participant); }); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(router->inspect([&](const SfuRouter& r) { return r.participant(q.participant); }), nullptr);
    EXPECT_TRUE(unit->running());
}

TEST(ForwardingLoop, EndsWithTheReceiveErrorThatIsNoIcmpReport) {
    net::io_context io;
    auto socket = udp::bind_socket(io.get_executor(), {net::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(socket);
    // The descriptor is read before the socket is moved into the loop, to swap it out from under
    // the loop later.
    const int fd = socket->native_handle();
    auto [sender, receiver] = make_removal_queue();
    std::promise<boost::system::error_code> ended;
    net::co_spawn(io, udp::run(std::move(socket.value()), std::make_shared<SharedRouter>(), std::move(sender),
                               udp::LoopTimings{10ms, 10ms}),
                  [&ended](std::exception_ptr, boost::system::error_code ec) { ended.set_value(ec); });
    std::thread runner([&io] { io.run(); });
    // The descriptor turns into something that is no socket: every receive now fails.
    const int not_a_socket = ::open("/dev/null", O_RDONLY);
    // dup2 puts /dev/null on the socket's descriptor number, so receives fail with ENOTSOCK rather
    // than an ICMP report.
    ASSERT_GE(::dup2(not_a_socket, fd), 0);
    ::close(not_a_socket);
    auto result = ended.get_future();
    const bool done = result.wait_for(2s) == std::future_status::ready;
    // If the loop has not ended within 2s, io is stopped so the join cannot hang; the ASSERT below
    // then fails.
    if (!done) io.stop();
    runner.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(result.get(), boost::system::errc::not_a_socket);
}

}  // namespace
}  // namespace corvane::sfu
