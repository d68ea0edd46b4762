#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

// One event loop per core. Each shard is an io_context run by exactly one thread, so whatever
// lives on a shard (a connection's task, its socket and timer) is only ever touched by that
// thread: no strand and no lock among themselves, and work one of them posts to its own shard
// goes to the thread's private queue without waking anyone.
namespace corvane::server::net {

// The loops themselves, apart from the threads that run them. An object that keeps sockets or
// timers on them and may be let go after the runtime (a server its owner still holds) shares
// them: a loop's services, which every such object calls as it is destroyed, stay until the last
// holder is gone.
class Loops {
public:
    // At least one.
    explicit Loops(std::size_t count);
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& shard(std::size_t index) { return *loops_[index]; }
    // The shard for the next connection, in turn.
    boost::asio::io_context& next_shard();

private:
    friend class Runtime;
    struct Loop : boost::asio::io_context {
        // The hint lets the loop keep work it posts to itself on the thread's own queue.
        Loop() : boost::asio::io_context(1) {}
        void drop_everything() { shutdown(); }
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};
};

class Runtime {
public:
    // At least one shard.
    explicit Runtime(std::size_t shards);
    // Stops the loops, joins their threads and destroys every task still on them.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t size() const { return loops_->size(); }
    boost::asio::io_context& shard(std::size_t index) { return loops_->shard(index); }
    // The shard for the next connection, in turn.
    boost::asio::io_context& next_shard() { return loops_->next_shard(); }
    // For an object that must stay safe to destroy once the runtime is gone.
    const std::shared_ptr<Loops>& loops() const { return loops_; }

    // Runs each shard on a thread of its own; the loops keep running while idle.
    void start();
    // Asks every loop to return; tasks still on them are destroyed with the runtime.
    void stop();
    // Waits for the shard threads to return.
    void join();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::shared_ptr<Loops> loops_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> threads_;
};

// The number of shards for this machine: one per hardware thread.
std::size_t default_shard_count();

}  // namespace corvane::server::net
