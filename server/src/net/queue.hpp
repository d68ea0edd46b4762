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
#include <variant>
#include <vector>

// A queue with many senders and one receiver: sending never waits, so a lock holder may hand a
// message to a connection without blocking on that connection's socket. A queue may be given a
// limit: what it holds, with what its receiver took and has not yet passed on, must stay within
// it. A send that would pass the limit is dropped, and so is every send after it: the queue has
// overflowed, and its receiver, woken once more, is expected to give up.
// Items may also be lent (send_lent): the sender keeps them, and the queue holds only a handle
// to reach them, which it follows once the receiver has made room. A receiver that falls behind
// then holds no more than its limit of them, however much is lent to it; one that keeps up gets
// it all.
// What is held counts in three parts: the sent items, the lent items taken from their owner, and
// the handles still waiting. A send is judged by the sent items alone, so that lent ones
// streaming in never leave it without room; a lent batch by the waiting handles alone, so that one
// hand-over still streaming in never leaves the next without room, while handles the receiver
// never reaches cannot pile up without end. A lent item comes in only while all three together fit
// within the limit, or when nothing is held ahead of it. A receiver that keeps up thus holds no
// more than the limit but for what was sent while lent items wait; one that stops reading holds at
// most the limit of sent items and the limit of lent ones, beside the small handles.
namespace corvane::server::net {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

// The way to an item lent to a queue: the item, or none once its owner has let it go.
template <class T>
using Lent = std::function<std::optional<T>()>;

// What a lent item costs while it waits for its turn: the handle, not the item.
inline constexpr std::size_t kLentHandleBytes = 64;

namespace detail {
// First in, first out, allocating nothing while empty: every connection has a queue, and a
// std::deque allocates at construction.
template <class E>
class Fifo {
public:
    bool empty() const { return head_ == items_.size(); }
    E& front() { return items_[head_]; }
    void pop_front() {
        if (++head_ == items_.size()) clear();
    }
    template <class... Args>
    void emplace_back(Args&&... args) {
        items_.emplace_back(std::forward<Args>(args)...);
    }
    void clear() {
        items_ = std::vector<E>{};
        head_ = 0;
    }

private:
    std::vector<E> items_;
    std::size_t head_ = 0;
};
}  // namespace detail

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
    // An item and whether it was lent, which tells the part of what is held it counts in until
    // passed on.
    struct Held {
        T item;
        bool lent = false;
    };
    // A vector read from `head`: an empty deque already holds a chunk, and every idle connection
    // has a queue.
    std::vector<Held> items;
    std::size_t head = 0;
    // The number of items, readable without the lock: the receiver polls it on every round.
    std::atomic<std::size_t> size{0};
    const QueueLimit<T> limit;
    // The three parts of what is held. Sent items count in full from their send, wherever they
    // are: held, taken but not yet passed on, or in the backlog. Lent items count by their handle
    // while they wait in the backlog, and in full once taken from their owner until passed on.
    std::size_t sent_bytes = 0;
    std::size_t lent_bytes = 0;  // lent items taken from their owner
    std::size_t waiting_handle_bytes = 0;
    std::size_t peak_bytes = 0;  // the most all three together ever were
    // Items waiting behind lent ones, in order: lent items until they fit, and what was sent after
    // them. Empty while nothing is lent.
    Fifo<std::variant<T, Lent<T>>> backlog;
    std::size_t backlog_sent_bytes = 0;  // the part of `sent_bytes` still in the backlog
    // Set once, by the send that would have passed the limit; read by the receiver without the lock.
    std::atomic<bool> overflowed{false};
    bool receiver_alive = true;
    std::size_t senders = 0;
    std::function<void()> waker;

    // The rest under the mutex.
    std::size_t weight_of(const T& item) const { return limit.weigh ? limit.weigh(item) : 0; }
    std::size_t handle_bytes() const { return limit.weigh ? kLentHandleBytes : 0; }
    // An idle lent item may have taken a total past the limit: then nothing fits beside it.
    bool fits(std::size_t used, std::size_t weight) const { return used <= limit.bytes && weight <= limit.bytes - used; }
    void note_peak() { peak_bytes = std::max(peak_bytes, sent_bytes + lent_bytes + waiting_handle_bytes); }
    void update_size() { size.store(items.size() - head, std::memory_order_relaxed); }

    // Moves what may go from the backlog into the items; true when it moved any.
    bool refill() {
        bool moved = false;
        while (!backlog.empty()) {
            auto& front = backlog.front();
            if (auto* item = std::get_if<T>(&front)) {
                backlog_sent_bytes -= weight_of(*item);  // counted in `sent_bytes` since its send
                items.push_back(Held{std::move(*item), false});
            } else {
                const std::size_t handle = handle_bytes();
                auto taken = std::get<Lent<T>>(front)();
                if (taken) {
                    const std::size_t weight = weight_of(*taken);
                    // With nothing held ahead of it, it goes even when it alone passes the limit
                    // or the handles behind it fill it: the queue would stall otherwise.
                    const bool idle = sent_bytes + lent_bytes == backlog_sent_bytes;
                    // Judged by everything held, what was sent after it included, so that a
                    // receiver that keeps up holds no more than the limit while what was sent
                    // after a hand-over waits behind it.
                    if (!idle && !fits(sent_bytes + lent_bytes + (waiting_handle_bytes - handle), weight)) {
                        break;  // waits for room
                    }
                    lent_bytes += weight;
                    waiting_handle_bytes -= handle;
                    note_peak();
                    items.push_back(Held{std::move(*taken), true});
                } else {
                    waiting_handle_bytes -= handle;
                }
            }
            backlog.pop_front();
            moved = true;
        }
        update_size();
        return moved;
    }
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
    // the queue has overflowed. It must fit beside the sent items held; lent ones do not count.
    // Behind lent items it waits its turn, counted in full meanwhile.
    bool send(T item) const {
        std::function<void()> waker;
        bool taken = false;
        {
            std::scoped_lock lock{shared_->mutex};
            auto& s = *shared_;
            if (!s.receiver_alive || s.overflowed.load(std::memory_order_relaxed)) return false;
            const std::size_t weight = s.weight_of(item);
            if (!s.fits(s.sent_bytes, weight)) {
                // Nothing more is kept for a receiver this far behind, so it costs no more memory
                // however long it takes to notice.
                s.overflowed.store(true, std::memory_order_relaxed);
            } else {
                s.sent_bytes += weight;
                s.note_peak();
                if (s.backlog.empty()) {
                    s.items.push_back(typename detail::QueueShared<T>::Held{std::move(item), false});
                } else {
                    s.backlog_sent_bytes += weight;
                    s.backlog.emplace_back(std::move(item));
                }
                s.update_size();
                taken = true;
            }
            waker = s.waker;
        }
        if (waker) waker();
        return taken;
    }

    // Lends the items, in order, waking the receiver once. Each counts by its handle until its
    // turn comes and it fits within the limit beside everything the queue holds; then it is taken
    // from its owner as it is by then, or skipped when the owner has let it go. The handles
    // overflow the queue only when they do not fit beside the handles already waiting: the lent
    // items taken do not count, however near the limit an earlier hand-over keeps them.
    bool send_lent(std::vector<Lent<T>> batch) const {
        std::function<void()> waker;
        bool taken = false;
        {
            std::scoped_lock lock{shared_->mutex};
            auto& s = *shared_;
            if (!s.receiver_alive || s.overflowed.load(std::memory_order_relaxed)) return false;
            const std::size_t handles = batch.size() * s.handle_bytes();
            if (!s.fits(s.waiting_handle_bytes, handles)) {
                s.overflowed.store(true, std::memory_order_relaxed);
            } else {
                s.waiting_handle_bytes += handles;
                s.note_peak();
                for (auto& lent : batch) s.backlog.emplace_back(std::move(lent));
                s.refill();
                taken = true;
            }
            waker = s.waker;
        }
        if (waker) waker();
        return taken;
    }

    // True once the queue takes nothing more: its receiver is gone or it has overflowed.
    bool is_closed() const {
        std::scoped_lock lock{shared_->mutex};
        return !shared_->receiver_alive || shared_->overflowed.load(std::memory_order_relaxed);
    }

    // The most the queue ever held by weight, counting what its receiver had taken and not yet
    // passed on, and lent items by their handles until taken. Its sent items, its lent items
    // taken and its waiting handles each stay within the limit, but for a lent item that alone
    // passes it and goes when nothing else is held.
    std::size_t peak_bytes() const {
        std::scoped_lock lock{shared_->mutex};
        return shared_->peak_bytes;
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(QueueLimit<T> limit);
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
        shared_->backlog.clear();
        shared_->head = 0;
        shared_->size.store(0, std::memory_order_relaxed);
        shared_->waker = nullptr;
    }

    // What is taken still counts against the limit until `passed_on`.
    std::optional<T> try_recv() {
        std::scoped_lock lock{shared_->mutex};
        auto& s = *shared_;
        if (s.head == s.items.size()) return std::nullopt;
        auto& held = s.items[s.head++];
        T item = std::move(held.item);
        (held.lent ? taken_lent_bytes_ : taken_sent_bytes_) += s.weight_of(item);
        if (s.head == s.items.size()) {
            s.items = decltype(s.items){};
            s.head = 0;
        }
        s.update_size();
        return item;
    }

    // Everything taken so far has left the process (written to the socket, or dropped): it no
    // longer counts against the limit, and lent items waiting for that room come in.
    void passed_on() {
        if (taken_sent_bytes_ == 0 && taken_lent_bytes_ == 0) return;
        std::function<void()> waker;
        {
            std::scoped_lock lock{shared_->mutex};
            shared_->sent_bytes -= taken_sent_bytes_;
            shared_->lent_bytes -= taken_lent_bytes_;
            taken_sent_bytes_ = 0;
            taken_lent_bytes_ = 0;
            if (shared_->refill()) waker = shared_->waker;
        }
        if (waker) waker();
    }

    // Without the lock. A send is seen here once its waker ran on the receiver's thread.
    bool is_empty() const { return shared_->size.load(std::memory_order_relaxed) == 0; }

    // Without the lock, like is_empty: a send dropped for the limit; the queue takes nothing more.
    bool is_overflowed() const { return shared_->overflowed.load(std::memory_order_relaxed); }

    // True when every sender is gone and nothing is left to read.
    bool is_finished() const {
        std::scoped_lock lock{shared_->mutex};
        return shared_->senders == 0 && shared_->head == shared_->items.size() && shared_->backlog.empty();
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
    // The receiver's own: taken and not yet passed on, sent and lent apart.
    std::size_t taken_sent_bytes_ = 0;
    std::size_t taken_lent_bytes_ = 0;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(QueueLimit<T> limit) {
    auto shared = std::make_shared<detail::QueueShared<T>>(limit);
    return {QueueSender<T>{shared}, QueueReceiver<T>{shared}};
}

}  // namespace corvane::server::net
