#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include "sfu/src/router.hpp"

namespace corvane::sfu {

namespace detail {
struct RemovalQueueState {
    using Waiter = boost::asio::any_completion_handler<void(std::optional<RemovedParticipant>)>;
    std::mutex mutex;
    std::deque<RemovedParticipant> items;
    // The receiver's pending async_receive, if any. Moved only by swap(): this Boost version's
    // move assignment wraps the source as a new handler and fails on an empty one.
    Waiter waiter;
    bool sender_open = true;
    bool receiver_open = true;
};
}  // namespace detail

// Sending end of the unbounded queue of participants the sweep removed. Pushing never blocks
// and never fails: the forwarding loop must not wait on the server; once the receiving end is
// gone, notices are dropped.
class RemovalSender {
public:
    explicit RemovalSender(std::shared_ptr<detail::RemovalQueueState> state) : state_(std::move(state)) {}
    RemovalSender(RemovalSender&&) noexcept = default;
    RemovalSender& operator=(RemovalSender&&) = delete;
    ~RemovalSender();

    void push(const RemovedParticipant& removed);

private:
    std::shared_ptr<detail::RemovalQueueState> state_;
};

// Receiving end. async_receive completes with the next notice, or with none once the sender
// is gone and every notice has been taken. One receive at a time.
class RemovalReceiver {
public:
    explicit RemovalReceiver(std::shared_ptr<detail::RemovalQueueState> state) : state_(std::move(state)) {}
    RemovalReceiver(RemovalReceiver&&) noexcept = default;
    RemovalReceiver& operator=(RemovalReceiver&&) = delete;
    ~RemovalReceiver();

    // A notice if one is waiting; none otherwise (also when the queue is merely empty).
    std::optional<RemovedParticipant> try_receive();

    template <class Token>
    auto async_receive(Token&& token) {
        return boost::asio::async_initiate<Token, void(std::optional<RemovedParticipant>)>(
            [state = state_](auto handler) {
                // The completion runs on the handler's own executor, never inside push(): the
                // loop that pushes must not run the server's continuation.
                auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
                auto work = boost::asio::make_work_guard(executor);
                detail::RemovalQueueState::Waiter waiter{
                    [handler = std::move(handler), executor,
                     work = std::move(work)](std::optional<RemovedParticipant> item) mutable {
                        boost::asio::post(executor, [handler = std::move(handler), item]() mutable {
                            std::move(handler)(item);
                        });
                        work.reset();
                    }};
                std::unique_lock lock{state->mutex};
                if (!state->items.empty() || !state->sender_open) {
                    std::optional<RemovedParticipant> item;
                    if (!state->items.empty()) {
                        item = state->items.front();
                        state->items.pop_front();
                    }
                    lock.unlock();
                    std::move(waiter)(item);
                    return;
                }
                state->waiter.swap(waiter);
            },
            token);
    }

private:
    std::shared_ptr<detail::RemovalQueueState> state_;
};

std::pair<RemovalSender, RemovalReceiver> make_removal_queue();

}  // namespace corvane::sfu
