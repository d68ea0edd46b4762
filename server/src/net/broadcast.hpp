#pragma once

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

    class Receiver;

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
        }
        // Wakers run outside the lock: they may post work that reads this channel.
        for (auto& waker : wakers) waker();
        return receivers;
    }

    Receiver subscribe() const { return Receiver{shared_}; }

    std::size_t receiver_count() const {
        std::shared_lock lock{shared_->mutex};
        return shared_->receivers;
    }

private:
    struct Shared {
        explicit Shared(std::size_t capacity) : slots(capacity) {}
        // Readers share it: thousands of receivers read the same slots at once, and only
        // publishing, subscribing and leaving change the channel.
        std::shared_mutex mutex;
        std::vector<Value> slots;
        std::uint64_t head = 0;  // position of the next value to be written
        std::size_t receivers = 0;
        std::list<std::function<void()>> wakers;  // one per receiver, stable while it lives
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

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::server::net
