// The lanes of blocking work: kept apart, and given up on at a stop without resuming anything twice
// or anything that is gone.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/src/net/blocking.hpp"
#include "server/tests/lane_gate.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using net::Lane;
using testing::LaneGate;
using testing::Release;

// A caller's loop on a thread of its own.
class Loop {
public:
    Loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Loop() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        work_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }
    std::thread::id thread_id() const { return thread_.get_id(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// What became of one call: how often its caller resumed, with what, on which thread.
struct Call {
    std::mutex mutex;
    int resumptions = 0;
    std::optional<std::string> result;
    std::thread::id resumed_on;
    std::atomic<bool> ran{false};
    std::promise<void> resumed;
};

// Calls run_blocking from `loop` with work that reports it ran, waits for `release` when given,
// and returns `value`.
void call(Loop& loop, Lane lane, std::shared_ptr<Call> c, std::string value,
          std::shared_future<void> release = {}, std::shared_ptr<std::atomic<int>> started = {}) {
    auto task = [lane, c, value, release, started]() -> boost::asio::awaitable<void> {
        auto work = [c, value, release, started] {
            c->ran = true;
            if (started) ++*started;
            if (release.valid()) release.wait();
            return value;
        };
        auto outcome = co_await net::run_blocking(lane, std::move(work));
        std::scoped_lock lock{c->mutex};
        if (++c->resumptions == 1) {
            c->result = outcome;
            c->resumed_on = std::this_thread::get_id();
            c->resumed.set_value();
        }
    };
    boost::asio::co_spawn(loop.io(), std::move(task), boost::asio::detached);
}

bool resumes_in_time(Call& c) { return c.resumed.get_future().wait_for(10s) == std::future_status::ready; }

// Returns once what was posted to the loop before has run: a call made from this thread has then
// reached its wait, its work is queued or running.
void settle(Loop& loop) {
    std::promise<void> done;
    boost::asio::post(loop.io(), [&done] { done.set_value(); });
    done.get_future().wait();
}

bool all_started(const std::atomic<int>& started, unsigned wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (started < static_cast<int>(wanted)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each lane keeps working while every thread of the other two is held, as behind a flood.
TEST(BlockingLanes, EachLaneRunsWhileTheOthersAreFull) {
    struct Case {
        const char* name;
        Lane lane;
        std::initializer_list<Lane> held;
    };
    const Case cases[] = {
        {"a download beside failing sign-ins and a slow save", Lane::files, {Lane::password, Lane::save}},
        {"the save beside sign-ins and file transfers", Lane::save, {Lane::password, Lane::files}},
        {"a sign-in beside file transfers and a slow save", Lane::password, {Lane::files, Lane::save}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaneGate gate{c.held};
        ASSERT_TRUE(gate.holds_every_thread());
        Loop loop;
        auto done = std::make_shared<Call>();
        call(loop, c.lane, done, "fertig");
        ASSERT_TRUE(resumes_in_time(*done));
        EXPECT_EQ(done->result, "fertig");
        EXPECT_EQ(done->resumed_on, loop.thread_id());
    }
}

// At a stop, every caller of the loop that is given up on resumes at once without a result: work
// running is left to finish unheard, work queued never runs. Another loop's caller keeps its place
// and gets its result; nobody is resumed twice.
TEST(BlockingLanes, AbandonedCallersResumeOnceWithoutAResult) {
    const unsigned threads = net::lane_threads(Lane::password);
    Release release_running;
    const std::shared_future<void> release = release_running.future();
    auto started = std::make_shared<std::atomic<int>>(0);

    Loop stopping;
    Loop other;
    std::vector<std::shared_ptr<Call>> running;
    for (unsigned i = 0; i < threads; ++i) {
        running.push_back(std::make_shared<Call>());
        call(stopping, Lane::password, running.back(), "laufend", release, started);
    }
    ASSERT_TRUE(all_started(*started, threads));
    auto queued = std::make_shared<Call>();
    call(stopping, Lane::password, queued, "wartend");
    auto others = std::make_shared<Call>();
    call(other, Lane::password, others, "anderer");
    auto saving = std::make_shared<Call>();  // a lane the stop does not give up on
    call(stopping, Lane::save, saving, "gespeichert", release);
    settle(stopping);
    settle(other);

    net::abandon_blocking(stopping.io(), {Lane::password, Lane::files});
    for (auto& c : running) {
        ASSERT_TRUE(resumes_in_time(*c));
        EXPECT_EQ(c->result, std::nullopt);
        EXPECT_EQ(c->resumed_on, stopping.thread_id());
    }
    ASSERT_TRUE(resumes_in_time(*queued));
    EXPECT_EQ(queued->result, std::nullopt);

    release_running.open();
    ASSERT_TRUE(resumes_in_time(*others));
    EXPECT_EQ(others->result, "anderer");
    EXPECT_EQ(others->resumed_on, other.thread_id());
    ASSERT_TRUE(resumes_in_time(*saving));
    EXPECT_EQ(saving->result, "gespeichert");
    net::wait_until_blocking_idle();
    stopping.stop();
    other.stop();

    EXPECT_FALSE(queued->ran);
    for (auto& c : running) EXPECT_EQ(c->resumptions, 1);
    EXPECT_EQ(queued->resumptions, 1);
}

// A loop torn down while its work runs: the work finishes without resuming anything of it, the
// caller's frame goes with the loop, and its work still queued never runs.
TEST(BlockingLanes, WorkOutlivingItsLoopTouchesNothingOfIt) {
    Release release_running;
    const std::shared_future<void> release = release_running.future();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto running = std::make_shared<Call>();
    auto queued = std::make_shared<Call>();
    {
        auto loop = std::make_unique<Loop>();
        call(*loop, Lane::save, running, "laufend", release, started);  // the save lane has one thread
        ASSERT_TRUE(all_started(*started, 1));
        call(*loop, Lane::save, queued, "wartend");
        settle(*loop);
        loop.reset();
    }
    EXPECT_EQ(running.use_count(), 2);  // the caller's frame is gone, only the running work holds it
    release_running.open();
    net::wait_until_blocking_idle();

    EXPECT_EQ(running->resumptions, 0);
    EXPECT_EQ(queued->resumptions, 0);
    EXPECT_FALSE(queued->ran);
    EXPECT_EQ(queued.use_count(), 1);  // dropped with the loop, not left in the queue
}

// A loop torn down after its work has finished, with the resumption still queued on it: the
// caller's frame goes with the loop, and the lane letting go of the work later touches nothing of
// the loop (the periodic save's lane at the end of the process).
TEST(BlockingLanes, ALoopGoneBeforeItsResumptionRanLeavesTheLaneNothingOfIt) {
    net::wait_until_blocking_idle();
    Release release_work;
    Release hold_loop;
    Release let_lane_go;
    const std::shared_future<void> lane_may_go = let_lane_go.future();
    auto holding = std::make_shared<std::promise<void>>();
    auto lane_holding = holding->get_future();
    net::detail::before_lane_lets_go = [holding, lane_may_go] {
        holding->set_value();
        lane_may_go.wait();
    };
    struct Unhook {
        Release& let_go;
        ~Unhook() {
            let_go.open();
            net::wait_until_blocking_idle();
            net::detail::before_lane_lets_go = nullptr;
        }
    } unhook{let_lane_go};
    auto started = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<Call>();
    auto loop = std::make_unique<Loop>();
    call(*loop, Lane::save, finished, "gespeichert", release_work.future(), started);
    ASSERT_TRUE(all_started(*started, 1));
    // The loop is busy when the work finishes, so the resumption waits in its queue.
    boost::asio::post(loop->io(), [held = hold_loop.future()] { held.wait(); });
    release_work.open();
    ASSERT_EQ(lane_holding.wait_for(10s), std::future_status::ready);

    loop->io().stop();
    hold_loop.open();
    loop.reset();
    EXPECT_EQ(finished.use_count(), 2);  // the caller's frame went with the loop; the lane holds the work

    let_lane_go.open();
    net::wait_until_blocking_idle();
    EXPECT_EQ(finished->resumptions, 0);
    EXPECT_EQ(finished.use_count(), 1);
}

}  // namespace
}  // namespace corvane::server
