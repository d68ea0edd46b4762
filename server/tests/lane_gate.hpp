#pragma once

#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "server/src/net/blocking.hpp"

namespace corvane::server::testing {

// Holds every thread of the given lanes in a job of its own until opened, so that other work on
// those lanes waits its turn, as behind a flood of real work. Made, it has waited (generously) for
// every thread to take its job.
class LaneGate {
public:
    explicit LaneGate(std::initializer_list<net::Lane> lanes);
    ~LaneGate();  // opens
    LaneGate(const LaneGate&) = delete;
    LaneGate& operator=(const LaneGate&) = delete;

    // False when some thread of the lanes had not taken its job by the end of that wait.
    bool holds_every_thread();
    void open();

private:
    std::promise<void> open_;
    std::shared_future<void> opened_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    unsigned parked_ = 0;
    unsigned wanted_ = 0;
    bool is_open_ = false;
    bool held_ = false;
    boost::asio::io_context io_;
    std::thread thread_;
};

// Held work waits for this; opened at the latest when the test ends, so that a failed test does
// not keep lane threads from the tests after it.
class Release {
public:
    std::shared_future<void> future() const { return future_; }
    void open() {
        if (opened_) return;
        opened_ = true;
        promise_.set_value();
    }
    ~Release() { open(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
    bool opened_ = false;
};

}  // namespace corvane::server::testing
