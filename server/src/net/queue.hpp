#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// A queue with many senders and one receiver: sending never waits, so a lock holder may hand a
// message to a connection without blocking on that connection's socket. A queue may be given a
// limit: what it holds, with what its receiver took and has not yet passed on, must stay within
// it. A send that would pass the limit is dropped, and so is every send after it: the queue has
// overflowed, and its receiver, woken once more, is expected to give up.
// One burst at a time stands outside the limit (send_burst): what the server hands a receiver at
// once from what it already holds is no sign that the receiver has fallen behind.
namespace corvane::server::net {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

template <class T>
struct QueueLimit {
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
    std::size_t (*weigh)(const T&) = nullptr;  // none: items weigh nothing, the queue is unbounded
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(QueueLimit<T> limit = {});

namespace detail {
template <class T>
struct QueueShared {
    explicit QueueShared(QueueLimit<T> limit) : limit(limit) {}
    std::mutex mutex;
    // A vector read from `head`: an empty deque already holds a chunk, and every idle connection
    // has a queue.
    std::vector<T> items;
    std::size_t head = 0;
    // The number of items, readable without the lock: the receiver polls it on every round.
    std::atomic<std::size_t> size{0};
    const QueueLimit<T> limit;
    std::size_t bytes = 0;       // weight of the items, and of those taken but not yet passed on
    std::size_t peak_bytes = 0;  // the most `bytes` ever was
    // Items are numbered as they are sent; [burst_begin, burst_end) is the last burst admitted
    // beside the limit, and burst_bytes what of it is not yet passed on.
    std::uint64_t sent = 0;
    std::uint64_t burst_begin = 0;
    std::uint64_t burst_end = 0;
    std::size_t burst_bytes = 0;
    // Set once, by the send that would have passed the limit; read by the receiver without the lock.
    std::atomic<bool> overflowed{false};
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

    // False when the item was dropped: the receiving end is gone (the connection has closed), or
    // the queue has overflowed.
    bool send(T item) const {
        return admit(1, weight_of(item), false, [&](std::vector<T>& items) { items.push_back(std::move(item)); });
    }

    // Sends the items together, all or none, waking the receiver once. While no earlier burst is
    // left that the receiver has not passed on, they stand outside the limit: a burst is bounded
    // by what its sender already held, and a receiver that keeps up gets it whole however large
    // it is. Otherwise they count like single sends, and overflow the queue when they do not fit.
    bool send_burst(std::vector<T> batch) const {
        std::size_t weight = 0;
        for (const auto& item : batch) weight += weight_of(item);
        return admit(batch.size(), weight, true, [&](std::vector<T>& items) {
            for (auto& item : batch) items.push_back(std::move(item));
        });
    }

    // True once the queue takes nothing more: its receiver is gone or it has overflowed.
    bool is_closed() const {
        std::scoped_lock lock{shared_->mutex};
        return !shared_->receiver_alive || shared_->overflowed.load(std::memory_order_relaxed);
    }

    // The most the queue ever held by weight, counting what its receiver had taken and not yet
    // passed on, a burst beside the limit not counted; never more than the limit.
    std::size_t peak_bytes() const {
        std::scoped_lock lock{shared_->mutex};
        return shared_->peak_bytes;
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(QueueLimit<T> limit);
    explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) { attach(); }

    std::size_t weight_of(const T& item) const { return shared_->limit.weigh ? shared_->limit.weigh(item) : 0; }

    // Takes `count` items of `weight` in all through `push`, or overflows the queue; a burst may
    // stand beside the limit. Wakes the receiver once, after the lock is released.
    template <class Push>
    bool admit(std::size_t count, std::size_t weight, bool burst, Push push) const {
        std::function<void()> waker;
        bool taken = false;
        {
            std::scoped_lock lock{shared_->mutex};
            auto& s = *shared_;
            if (!s.receiver_alive || s.overflowed.load(std::memory_order_relaxed)) return false;
            const bool beside_limit = burst && s.burst_bytes == 0;
            if (!beside_limit && weight > s.limit.bytes - s.bytes) {
                // Nothing more is kept for a receiver this far behind, so it costs no more memory
                // however long it takes to notice.
                s.overflowed.store(true, std::memory_order_relaxed);
            } else {
                if (beside_limit) {
                    s.burst_begin = s.sent;
                    s.burst_end = s.sent + count;
                    s.burst_bytes = weight;
                } else {
                    s.bytes += weight;
                    s.peak_bytes = std::max(s.peak_bytes, s.bytes);
                }
                push(s.items);
                s.sent += count;
                s.size.store(s.items.size() - s.head, std::memory_order_relaxed);
                taken = true;
            }
            waker = s.waker;
        }
        if (waker) waker();
        return taken;
    }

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

    // What is taken still counts against the limit until `passed_on`.
    std::optional<T> try_recv() {
        std::scoped_lock lock{shared_->mutex};
        auto& s = *shared_;
        if (s.head == s.items.size()) return std::nullopt;
        T item = std::move(s.items[s.head++]);
        const std::uint64_t number = taken_++;
        if (s.limit.weigh) {
            const bool in_burst = number >= s.burst_begin && number < s.burst_end;
            (in_burst ? taken_burst_bytes_ : taken_bytes_) += s.limit.weigh(item);
        }
        if (s.head == s.items.size()) {
            s.items = std::vector<T>{};
            s.head = 0;
        }
        s.size.store(s.items.size() - s.head, std::memory_order_relaxed);
        return item;
    }

    // Everything taken so far has left the process (written to the socket, or dropped): it no
    // longer counts against the limit.
    void passed_on() {
        if (taken_bytes_ == 0 && taken_burst_bytes_ == 0) return;
        std::scoped_lock lock{shared_->mutex};
        shared_->bytes -= taken_bytes_;
        shared_->burst_bytes -= taken_burst_bytes_;
        taken_bytes_ = 0;
        taken_burst_bytes_ = 0;
    }

    // Without the lock. A send is seen here once its waker ran on the receiver's thread.
    bool is_empty() const { return shared_->size.load(std::memory_order_relaxed) == 0; }

    // Without the lock, like is_empty: a send dropped for the limit; the queue takes nothing more.
    bool is_overflowed() const { return shared_->overflowed.load(std::memory_order_relaxed); }

    // True when every sender is gone and nothing is left to read.
    bool is_finished() const {
        std::scoped_lock lock{shared_->mutex};
        return shared_->senders == 0 && shared_->head == shared_->items.size();
    }

    // Called after each send, after the send that overflowed the queue, and when the last sender
    // goes; must be cheap and thread-safe.
    void set_waker(std::function<void()> waker) {
        std::scoped_lock lock{shared_->mutex};
        shared_->waker = std::move(waker);
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(QueueLimit<T> limit);
    explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<detail::QueueShared<T>> shared_;
    // The receiver's own: taken and not yet passed on, within the limit and of a burst beside it.
    std::size_t taken_bytes_ = 0;
    std::size_t taken_burst_bytes_ = 0;
    std::uint64_t taken_ = 0;  // items taken so far, numbered as they were sent
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(QueueLimit<T> limit) {
    auto shared = std::make_shared<detail::QueueShared<T>>(limit);
    return {QueueSender<T>{shared}, QueueReceiver<T>{shared}};
}

}  // namespace corvane::server::net
