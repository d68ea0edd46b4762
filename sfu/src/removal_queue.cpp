/*
 * Builds a one-to-one queue whose two ends share a mutex-guarded state: push hands a notice
 * straight to a pending receive or stores it, and each destructor closes its own side.
 */
#include "sfu/src/removal_queue.hpp"

namespace corvane::sfu {

std::pair<RemovalSender, RemovalReceiver> make_removal_queue() {
    auto state = std::make_shared<detail::RemovalQueueState>();
    return {RemovalSender{state}, RemovalReceiver{state}};
}

void RemovalSender::push(const RemovedParticipant& removed) {
    std::unique_lock lock{state_->mutex};
    // Once the receiver is destroyed, notices are dropped.
    if (!state_->receiver_open) return;
    if (state_->waiter) {
        detail::RemovalQueueState::Waiter waiter;
        waiter.swap(state_->waiter);
        // The waiter is called after unlocking, so its work never runs under the queue's mutex.
        lock.unlock();
        std::move(waiter)(removed);
        return;
    }
    state_->items.push_back(removed);
}

RemovalSender::~RemovalSender() {
    if (!state_) return;  // moved from
    std::unique_lock lock{state_->mutex};
    state_->sender_open = false;
    if (!state_->waiter) return;
    detail::RemovalQueueState::Waiter waiter;
    waiter.swap(state_->waiter);
    lock.unlock();
    // A pending receive completes with none, signalling the end.
    std::move(waiter)(std::nullopt);
}

RemovalReceiver::~RemovalReceiver() {
    if (!state_) return;
    detail::RemovalQueueState::Waiter waiter;
    {
        std::scoped_lock lock{state_->mutex};
        state_->receiver_open = false;
        state_->items.clear();
        // The swapped-out waiter is destroyed after the lock is released and is never called.
        waiter.swap(state_->waiter);
    }
}

std::optional<RemovedParticipant> RemovalReceiver::try_receive() {
    std::scoped_lock lock{state_->mutex};
    if (state_->items.empty()) return std::nullopt;
    auto item = state_->items.front();
    state_->items.pop_front();
    return item;
}

}  // namespace corvane::sfu
