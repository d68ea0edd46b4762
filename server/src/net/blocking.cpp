#include "server/src/net/blocking.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

namespace corvane::server::net {
namespace {

unsigned blocking_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace

boost::asio::thread_pool& blocking_pool() {
    // Made on first use and joined at exit; at least four threads so a few slow hashes do not
    // queue file work behind them.
    static boost::asio::thread_pool pool{blocking_threads()};
    return pool;
}

void wait_until_blocking_idle(std::chrono::milliseconds patience) {
    // One waiting task per pool thread, all released together: once every thread has taken
    // one, each has finished whatever it ran before.
    struct Barrier {
        std::mutex mutex;
        std::condition_variable arrived;
        unsigned count = 0;
    };
    const unsigned threads = blocking_threads();
    auto barrier = std::make_shared<Barrier>();
    for (unsigned i = 0; i < threads; ++i) {
        boost::asio::post(blocking_pool(), [barrier, threads, patience] {
            std::unique_lock lock{barrier->mutex};
            ++barrier->count;
            barrier->arrived.notify_all();
            barrier->arrived.wait_for(lock, patience, [&] { return barrier->count >= threads; });
        });
    }
    std::unique_lock lock{barrier->mutex};
    barrier->arrived.wait_for(lock, patience, [&] { return barrier->count >= threads; });
}

}  // namespace corvane::server::net
