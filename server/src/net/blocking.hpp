#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::server::net {

// The pool for work that would stall the threads serving connections: password hashing, image
// conversion, file reads and writes.
boost::asio::thread_pool& blocking_pool();

// Returns once every task that was on the pool when called has finished, or after `patience`.
// A finished task may still hold the executor of the connection it resumes, so a context that
// is about to be destroyed (a test server) waits for this first; the pool stays usable.
void wait_until_blocking_idle(std::chrono::milliseconds patience = std::chrono::seconds(2));

namespace detail {
template <class T>
struct Outcome {
    std::optional<T> value;
};
template <>
struct Outcome<void> {
    bool done = false;
};
}  // namespace detail

// Runs `work` on the blocking pool and resumes the caller on its own executor with the work's
// result; none when the work threw instead of returning, or could not run. What it threw is
// neither logged nor shown.
// Build the closure as a named local and move it in: g++ 12 copies a closure temporary made
// inside the co_await expression bytewise into the coroutine frame, which breaks captured
// strings.
template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> run_blocking(F work) {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Value>> {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                co_return std::monostate{};
            } else {
                co_return work();
            }
        } catch (...) {
            co_return std::nullopt;
        }
    };
    std::optional<Value> outcome;
    try {
        outcome = co_await boost::asio::co_spawn(blocking_pool(), std::move(task), boost::asio::use_awaitable);
    } catch (...) {
        outcome.reset();  // the task was cancelled or could not start
    }
    co_return outcome;
}

}  // namespace corvane::server::net
