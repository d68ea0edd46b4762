#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// An unbounded queue with many senders and one receiver: sending never waits, so a lock holder
// may hand a message to a connection without blocking on that connection's socket.
namespace corvane::server::net {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {
template <class T>
struct QueueShared {
    std::mutex mutex;
    // A vector read from `head`: an empty deque already holds a chunk, and every idle connection
    // has a queue.
    std::vector<T> items;
    std::size_t head = 0;
    // The number of items, readable without the lock: the receiver polls it on every round.
    std::atomic<std::size_t> size{0};
    bool receiver_alive = true;
    std::size_t senders = 0;
    std::function<void()> waker;
};
}  // namespace detail

template <class T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : shared_(other.shared_) { attach(); }
    QueueSender& operator=(const QueueSender& other) {
        if (this != &other) {
            detach();
            shared_ = other.shared_;
            attach();
        }
        return *this;
    }
    QueueSender(QueueSender&& other) noexcept : shared_(std::move(other.shared_)) {}
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            detach();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~QueueSender() { detach(); }

    // False when the receiving end is gone: the connection has closed.
    bool send(T item) const {
        std::function<void()> waker;
        {
            std::scoped_lock lock{shared_->mutex};
            if (!shared_->receiver_alive) return false;
            shared_->items.push_back(std::move(item));
            shared_->size.store(shared_->items.size() - shared_->head, std::memory_order_relaxed);
            waker = shared_->waker;
        }
        if (waker) waker();
        return true;
    }

    bool is_closed() const {
        std::scoped_lock lock{shared_->mutex};
        return !shared_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
    explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) { attach(); }
    void attach() {
        std::scoped_lock lock{shared_->mutex};
        ++shared_->senders;
    }
    void detach() {
        if (!shared_) return;
        std::function<void()> waker;
        {
            std::scoped_lock lock{shared_->mutex};
            if (--shared_->senders == 0) waker = shared_->waker;  // the receiver learns it is closed
        }
        if (waker) waker();
        shared_.reset();
    }
    std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) = delete;
    QueueReceiver(const QueueReceiver&) = delete;
    ~QueueReceiver() {
        if (!shared_) return;
        std::scoped_lock lock{shared_->mutex};
        shared_->receiver_alive = false;
        shared_->items.clear();
        shared_->head = 0;
        shared_->size.store(0, std::memory_order_relaxed);
        shared_->waker = nullptr;
    }

    std::optional<T> try_recv() {
        std::scoped_lock lock{shared_->mutex};
        if (shared_->head == shared_->items.size()) return std::nullopt;
        T item = std::move(shared_->items[shared_->head++]);
        if (shared_->head == shared_->items.size()) {
            shared_->items = std::vector<T>{};
            shared_->head = 0;
        }
        shared_->size.store(shared_->items.size() - shared_->head, std::memory_order_relaxed);
        return item;
    }

    // Without the lock. A send is seen here once its waker ran on the receiver's thread.
    bool is_empty() const { return shared_->size.load(std::memory_order_relaxed) == 0; }

    // True when every sender is gone and nothing is left to read.
    bool is_finished() const {
        std::scoped_lock lock{shared_->mutex};
        return shared_->senders == 0 && shared_->head == shared_->items.size();
    }

    // Called after each send and when the last sender goes; must be cheap and thread-safe.
    void set_waker(std::function<void()> waker) {
        std::scoped_lock lock{shared_->mutex};
        shared_->waker = std::move(waker);
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
    explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto shared = std::make_shared<detail::QueueShared<T>>();
    return {QueueSender<T>{shared}, QueueReceiver<T>{shared}};
}

}  // namespace corvane::server::net
