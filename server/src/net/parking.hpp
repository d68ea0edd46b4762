#pragma once

#include <list>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

// Where a task on a one-thread loop sleeps until something wakes it: no timer or channel of its
// own, and a wake is one post to the loop's own queue. The loop owns every sleeping task, so a loop
// that shuts down with tasks still asleep destroys them, however they hold on to what they wait for.
namespace corvane::server::net {

class ParkingLot : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    struct Slot {
        // Kept in an optional: the type-erased handler's move assignment wraps the handler in
        // itself again in this Asio release, so it is only ever constructed and destroyed.
        std::optional<boost::asio::any_completion_handler<void()>> task;
    };

    explicit ParkingLot(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

    std::list<Slot>::iterator open() { return slots_.emplace(slots_.end()); }
    void close(std::list<Slot>::iterator slot) { slots_.erase(slot); }

private:
    void shutdown() override {
        // Taken out first: destroying a task may close slots.
        std::vector<boost::asio::any_completion_handler<void()>> tasks;
        for (auto& slot : slots_) {
            if (!slot.task) continue;
            tasks.push_back(std::move(*slot.task));
            slot.task.reset();
        }
        tasks.clear();
    }

    std::list<Slot> slots_;
};

// One task's place in its loop's lot. Use it on the loop's thread only.
class ParkingSpot {
public:
    explicit ParkingSpot(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)),
          lot_(boost::asio::use_service<ParkingLot>(boost::asio::query(executor_, boost::asio::execution::context))),
          slot_(lot_.open()) {}
    ~ParkingSpot() { lot_.close(slot_); }
    ParkingSpot(const ParkingSpot&) = delete;
    ParkingSpot& operator=(const ParkingSpot&) = delete;

    // Completes after the next wake.
    auto wait() {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto task) { slot_->task.emplace(std::move(task)); }, boost::asio::use_awaitable);
    }

    bool waiting() const { return slot_->task.has_value(); }

    // Hands a waiting task back to the loop; never runs it inline.
    void wake() {
        if (!slot_->task) return;
        boost::asio::post(executor_, [task = std::move(*slot_->task)]() mutable { std::move(task)(); });
        slot_->task.reset();
    }

private:
    boost::asio::any_io_executor executor_;
    ParkingLot& lot_;
    std::list<ParkingLot::Slot>::iterator slot_;
};

}  // namespace corvane::server::net
