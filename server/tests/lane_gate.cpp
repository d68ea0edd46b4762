/*
 * Parks one blocking job on every thread of each given lane, so those threads stay busy until
 * open() is called. Each job counts itself in under the mutex, wakes the constructor, then waits
 * on the shared future that open() fulfils. The jobs are spawned on a private io_context that runs
 * on its own thread. The constructor then waits up to ten seconds for the count to reach the
 * number wanted, and records whether it did.
 */
#include "server/tests/lane_gate.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace corvane::server::testing {

LaneGate::LaneGate(std::initializer_list<net::Lane> lanes) : opened_(open_.get_future().share()) {
    for (const net::Lane lane : lanes) {
        for (unsigned i = 0; i < net::lane_threads(lane); ++i) {
            ++wanted_;
            auto hold = [this, opened = opened_] {
                {
                    std::scoped_lock lock{mutex_};
                    ++parked_;
                }
                arrived_.notify_all();
                opened.wait();
            };
            boost::asio::co_spawn(
                io_,
                [lane, hold = std::move(hold)]() mutable -> boost::asio::awaitable<void> {
                    auto held = co_await net::run_blocking(lane, std::move(hold));
                    (void)held;
                },
                boost::asio::detached);
        }
    }
    thread_ = std::thread{[this] { io_.run(); }};  // returns once every job is back
    std::unique_lock lock{mutex_};
    held_ = arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return parked_ == wanted_; });
}

LaneGate::~LaneGate() {
    open();
    thread_.join();
}

bool LaneGate::holds_every_thread() { return held_; }

void LaneGate::open() {
    // Fulfilling a promise twice throws, so a second call, including the one the destructor makes,
    // returns here instead.
    if (is_open_) return;
    is_open_ = true;
    open_.set_value();
}

}  // namespace corvane::server::testing
