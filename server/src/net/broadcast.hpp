#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>
#include <vector>

// A broadcast channel with a fixed number of slots: every subscriber sees every value sent after it
// subscribed, as long as it keeps up. The channel never waits for a slow subscriber; one that falls
// more than the capacity behind loses the oldest values and learns how many it lost, so it can give
// up instead of silently missing changes.
//
// Subscribers on an event loop run by one thread (a shard) subscribe locally: all local receivers
// of one loop form a group that a send wakes once, however many receivers it has. The group copies
// the new values into a mirror of the slots on its own thread, and its receivers read that mirror
// without any lock, each at its own pace, with the same capacity and the same lag rule.
namespace corvane::server::net {

template <class T>
class Broadcast {
public:
    using Value = std::shared_ptr<const T>;
    struct Lagged {
        std::uint64_t missed;  // values overwritten before this subscriber read them
    };
    struct Empty {};
    // One read: a value, the news that values were lost (the next read resumes at the oldest kept),
    // or nothing new yet.
    using Received = std::variant<Value, Lagged, Empty>;
    // A local read: the value stays valid until the loop next runs the group's wake.
    using LocalReceived = std::variant<const Value*, Lagged, Empty>;
    // Runs a function on the loop a group belongs to; called from any thread.
    using Post = std::function<void(std::function<void()>)>;

    class Receiver;
    class LocalReceiver;

    explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

    // Publishes one value to every current subscriber. Without subscribers the value is dropped;
    // returns the number of subscribers it reached.
    std::size_t send(Value value) const {
        std::vector<std::function<void()>> wakers;
        std::size_t receivers = 0;
        {
            std::scoped_lock lock{shared_->mutex};
            receivers = shared_->receivers;
            if (receivers == 0) return 0;
            shared_->slots[shared_->head % shared_->slots.size()] = std::move(value);
            ++shared_->head;
            for (auto& waker : shared_->wakers) {
                if (waker) wakers.push_back(waker);
            }
            // One wake per loop, however many of its receivers wait; posted under the lock, so a
            // group whose last receiver is leaving is never woken on a loop that is gone.
            for (auto& group : shared_->groups) {
                if (group->members == 0 || group->pending.exchange(true)) continue;
                group->post([shared = shared_, group] { group->wake(*shared); });
            }
        }
        // Wakers run outside the lock: they may post work that reads this channel.
        for (auto& waker : wakers) waker();
        return receivers;
    }

    Receiver subscribe() const { return Receiver{shared_}; }

    // A receiver for the loop identified by `loop` (any address unique to it), whose thread must be
    // the only one to use the receiver. `post` runs the group's wake on that loop.
    std::unique_ptr<LocalReceiver> subscribe_local(const void* loop, const Post& post) const {
        return std::unique_ptr<LocalReceiver>{new LocalReceiver{shared_, loop, post}};
    }

    std::size_t receiver_count() const {
        std::shared_lock lock{shared_->mutex};
        return shared_->receivers;
    }

private:
    struct Shared;

    // One loop's share of the channel. Apart from `pending` and `members` (changed under the
    // channel's lock), only the loop's own thread touches it.
    struct Group {
        Group(const void* loop, Post post, std::size_t capacity)
            : loop(loop), post(std::move(post)), slots(capacity) {}
        const void* loop;
        Post post;
        std::atomic<bool> pending{false};  // a wake is on its way to the loop
        std::size_t members = 0;
        std::vector<Value> slots;  // mirror of the channel's slots, by the same positions
        std::uint64_t head = 0;    // mirrored up to here
        std::vector<LocalReceiver*> receivers;

        // Runs on the loop: takes every value sent since the last wake, then wakes the receivers.
        void wake(Shared& shared) {
            pending.store(false);  // a send from here on wakes the loop again
            {
                std::shared_lock lock{shared.mutex};
                const auto capacity = slots.size();
                auto from = head;
                if (shared.head - from > capacity) from = shared.head - capacity;
                for (auto at = from; at < shared.head; ++at) slots[at % capacity] = shared.slots[at % capacity];
                head = shared.head;
            }
            // A waker only marks its receiver and schedules it; none runs a receiver's task here,
            // so the list cannot change under this loop.
            for (auto* receiver : receivers) {
                if (receiver->next_ < head && receiver->waker_) receiver->waker_();
            }
        }
    };

    struct Shared {
        explicit Shared(std::size_t capacity) : slots(capacity) {}
        // Readers share it: every loop mirrors the same slots at once, and only publishing,
        // subscribing and leaving change the channel.
        std::shared_mutex mutex;
        std::vector<Value> slots;
        std::uint64_t head = 0;  // position of the next value to be written
        std::size_t receivers = 0;
        std::list<std::function<void()>> wakers;  // one per plain receiver, stable while it lives
        std::vector<std::shared_ptr<Group>> groups;  // one per loop that ever had a local receiver
    };

public:
    class Receiver {
    public:
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        Receiver(Receiver&& other) noexcept
            : shared_(std::move(other.shared_)), next_(other.next_), waker_(other.waker_) {}
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() {
            if (!shared_) return;
            std::scoped_lock lock{shared_->mutex};
            --shared_->receivers;
            shared_->wakers.erase(waker_);
        }

        Received try_recv() {
            std::shared_lock lock{shared_->mutex};  // next_ is this receiver's own
            const auto capacity = shared_->slots.size();
            if (next_ == shared_->head) return Empty{};
            if (shared_->head - next_ > capacity) {
                const auto oldest = shared_->head - capacity;
                const auto missed = oldest - next_;
                next_ = oldest;
                return Lagged{missed};
            }
            return shared_->slots[next_++ % capacity];
        }

        // Called (from the sending thread) after each value sent; must be cheap and thread-safe.
        void set_waker(std::function<void()> waker) {
            std::scoped_lock lock{shared_->mutex};
            *waker_ = std::move(waker);
        }

    private:
        friend class Broadcast;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
            std::scoped_lock lock{shared_->mutex};
            ++shared_->receivers;
            next_ = shared_->head;
            waker_ = shared_->wakers.emplace(shared_->wakers.end());
        }
        std::shared_ptr<Shared> shared_;
        std::uint64_t next_ = 0;
        typename std::list<std::function<void()>>::iterator waker_;
    };

    // Lives on its loop's thread and is neither moved nor shared: its group keeps its address.
    class LocalReceiver {
    public:
        LocalReceiver(const LocalReceiver&) = delete;
        LocalReceiver& operator=(const LocalReceiver&) = delete;
        ~LocalReceiver() {
            auto& list = group_->receivers;
            std::erase(list, this);
            std::scoped_lock lock{shared_->mutex};
            --shared_->receivers;
            --group_->members;
        }

        // No lock: reads the loop's mirror. The value stays valid until the loop next runs the
        // group's wake, so it must not be kept across a wait.
        LocalReceived try_recv() {
            const auto capacity = group_->slots.size();
            // A receiver may start ahead of the mirror: the wake that brings its values is on its way.
            if (next_ >= group_->head) return Empty{};
            if (group_->head - next_ > capacity) {
                const auto oldest = group_->head - capacity;
                const auto missed = oldest - next_;
                next_ = oldest;
                return Lagged{missed};
            }
            return &group_->slots[next_++ % capacity];
        }

        // Called on the loop after a wake that brought values this receiver has not read. It must
        // not run the receiver's task inline.
        void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }

    private:
        friend class Broadcast;
        LocalReceiver(std::shared_ptr<Shared> shared, const void* loop, const Post& post)
            : shared_(std::move(shared)) {
            std::scoped_lock lock{shared_->mutex};
            for (auto& group : shared_->groups) {
                if (group->loop == loop) group_ = group;
            }
            if (!group_) group_ = shared_->groups.emplace_back(std::make_shared<Group>(loop, post, shared_->slots.size()));
            ++shared_->receivers;
            ++group_->members;
            next_ = shared_->head;
            // Values sent before the loop's group had members were never mirrored: the mirror
            // starts where this receiver does, unless it holds later ones already.
            if (group_->head < next_ && group_->members == 1) group_->head = next_;
            group_->receivers.push_back(this);
        }
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Group> group_;
        std::uint64_t next_ = 0;
        std::function<void()> waker_;
    };

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::server::net
