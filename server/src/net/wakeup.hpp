#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

// Lets a connection task sleep until one of its sources (the event broadcast, its outgoing queue)
// has something. Give `waker()` to each source; `wait()` returns after the next wake, or at once
// when a wake came since the last wait. The task must run on a strand (or a one-thread context):
// the wake is posted there, so it cannot slip between the task's last check and its wait.
namespace corvane::server::net {

class Wakeup {
public:
    explicit Wakeup(boost::asio::any_io_executor executor)
        : state_(std::make_shared<State>(std::move(executor))) {}

    std::function<void()> waker() const {
        return [weak = std::weak_ptr<State>(state_)] {
            auto state = weak.lock();
            if (!state) return;
            state->notified.store(true);
            boost::asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
        };
    }

    boost::asio::awaitable<void> wait() {
        auto state = state_;
        if (state->notified.exchange(false)) co_return;
        state->timer.expires_at(std::chrono::steady_clock::time_point::max());
        co_await state->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        state->notified.store(false);
    }

private:
    struct State {
        explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
        boost::asio::steady_timer timer;
        std::atomic<bool> notified{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace corvane::server::net
