#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::server::net {

// Work that would stall the threads serving connections runs on lanes of worker threads beside
// them. Each lane has its own threads and its own queue, so a flood of one kind of work never
// queues another kind behind it: failing sign-ins keep at most half the cores busy, and file
// transfers and the save go on at their own pace meanwhile.
// In a namespace of its own: a call of api::run_blocking with a lane would otherwise find
// net::run_blocking beside it through the lane's namespace, and be ambiguous.
namespace lanes {
enum class Lane {
    password,  // Argon2 hashing and verification; max(1, cores / 2) threads
    files,     // blob reads and writes, picture conversion, releasing files; max(4, cores) threads
    save,      // the periodic save; one thread, so a save never waits for anything but the store lock
};
}  // namespace lanes
using lanes::Lane;

// How many threads the lane runs.
unsigned lane_threads(Lane lane);

// Returns once no lane has work queued or running, or after `patience`, whichever comes first.
void wait_until_blocking_idle(std::chrono::milliseconds patience = std::chrono::seconds(2));

// Gives up on the work that callers on `context` wait for on these lanes, for a stop that may not
// wait for it: work not yet started is dropped and never runs, work already running is left to
// finish unheard, and every such caller resumes at once with no result. Callers of other contexts
// and later calls are not affected.
void abandon_blocking(boost::asio::execution_context& context, std::initializer_list<Lane> lanes);

namespace detail {

template <class T>
using BlockingValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// One call of run_blocking as the lanes see it. Its caller is resumed at most once: with the
// result once the work has run, without one when the work was dropped or given up on, and not at
// all when the caller's context is torn down first (the caller's handler is destroyed instead).
class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    // On a lane thread.
    virtual void run() noexcept = 0;
    // Posts the caller's resumption to `caller`, with the result when `ran`. The posted work takes
    // the caller's handler along, so that it goes with the caller's context should that context be
    // torn down first: a lane thread that lets go of the job afterwards, at whatever time, holds
    // nothing of that context.
    virtual void post_resume(const boost::asio::any_io_executor& caller, bool ran) = 0;
    // On the thread tearing the caller's context down.
    virtual void forget() noexcept = 0;
    virtual boost::asio::any_io_executor caller() const = 0;
};

// Parks the job's caller and queues the job on the lane.
void submit(Lane lane, std::shared_ptr<BlockingJob> job);

// Called on a lane thread once a job's caller has been resumed (or given up on), right before the
// lane lets go of the job, when set; tests hold the lane there. Set it only while no lane works.
extern std::function<void()> before_lane_lets_go;

template <class F, class Value, class Handler>
class BlockingCall final : public BlockingJob {
public:
    BlockingCall(F work, Handler handler) : work_(std::move(work)), handler_(std::move(handler)) {}

    void run() noexcept override {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                work_();
                result_.emplace();
            } else {
                result_.emplace(work_());
            }
        } catch (...) {
            result_.reset();  // what it threw is neither logged nor shown
        }
    }
    void post_resume(const boost::asio::any_io_executor& caller, bool ran) override {
        // Not given up on (ran false) while run() may still be writing the result.
        auto result = ran ? std::move(result_) : std::optional<Value>{};
        boost::asio::post(caller, [handler = std::move(*handler_), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
        });
        handler_.reset();
    }
    void forget() noexcept override { handler_.reset(); }
    boost::asio::any_io_executor caller() const override { return boost::asio::get_associated_executor(*handler_); }

private:
    F work_;
    std::optional<Value> result_;  // written by run(), read by resume(true) only
    std::optional<Handler> handler_;
};

}  // namespace detail

// Runs `work` on the lane and resumes the caller on its own executor with the work's result; none
// when the work threw instead of returning, or was dropped or given up on at a stop. What it threw
// is neither logged nor shown.
// Build the closure as a named local and move it in: g++ 12 copies a closure temporary made
// inside the co_await expression bytewise into the coroutine frame, which breaks captured
// strings.
template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<detail::BlockingValue<T>>> run_blocking(Lane lane, F work) {
    using Value = detail::BlockingValue<T>;
    // `work` lives in this frame until the job has taken it.
    auto initiate = [lane, &work](auto handler) {
        using Handler = decltype(handler);
        using Call = detail::BlockingCall<F, Value, Handler>;
        detail::submit(lane, std::make_shared<Call>(std::move(work), std::move(handler)));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<Value>)>(
        initiate, boost::asio::use_awaitable);
}

}  // namespace corvane::server::net
