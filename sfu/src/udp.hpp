#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "core/src/result.hpp"
#include "sfu/src/removal_queue.hpp"
#include "sfu/src/router.hpp"

namespace corvane::sfu::udp {

inline constexpr char kLogTarget[] = "corvane_sfu::udp";
// Room for bursts of a whole room's video; the system may grant less, which is fine.
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

struct LoopTimings {
    std::chrono::milliseconds sweep_period{1000};
    std::chrono::milliseconds stats_period{10000};
};

// Opens and binds the voice socket.
core::Result<boost::asio::ip::udp::socket, boost::system::error_code> bind_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& at);

// The forwarding loop: relays, answers or refuses every datagram, sweeps silent participants
// once a second and reports them through `removals`, and logs changed counters every ten
// seconds. Runs until a receive error other than an ICMP-reported one and returns that error;
// returns operation_aborted when its task is cancelled.
boost::asio::awaitable<boost::system::error_code> run(boost::asio::ip::udp::socket socket,
                                                      std::shared_ptr<SharedRouter> router,
                                                      RemovalSender removals, LoopTimings timings = {});

// The loop as a task of the server's runtime: start() spawns it on a strand of the socket's
// executor, stop() ends it. When it ends on its own, the error is logged as "SFU beendet: {}".
class ForwardingUnit {
public:
    static std::unique_ptr<ForwardingUnit> start(boost::asio::ip::udp::socket socket,
                                                 std::shared_ptr<SharedRouter> router, RemovalSender removals,
                                                 LoopTimings timings = {});
    ForwardingUnit(const ForwardingUnit&) = delete;
    ForwardingUnit& operator=(const ForwardingUnit&) = delete;
    ~ForwardingUnit();  // stops the loop

    const boost::asio::ip::udp::endpoint& local_endpoint() const { return local_; }
    bool running() const;
    // Asks the loop to end and returns at once; safe from any thread, and more than once.
    void stop();

    struct Control;

private:
    ForwardingUnit(std::shared_ptr<Control> control, boost::asio::ip::udp::endpoint local)
        : control_(std::move(control)), local_(std::move(local)) {}
    std::shared_ptr<Control> control_;
    boost::asio::ip::udp::endpoint local_;
};

}  // namespace corvane::sfu::udp
