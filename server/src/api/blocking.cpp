#include "server/src/api/blocking.hpp"

#include <algorithm>
#include <thread>

namespace corvane::server::api {

boost::asio::thread_pool& blocking_pool() {
    // Made on first use and joined at exit; at least four threads so a few slow hashes do not
    // queue file work behind them.
    static boost::asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency())};
    return pool;
}

}  // namespace corvane::server::api
