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

class Runtime {
public:
    // At least one shard.
    explicit Runtime(std::size_t shards);
    // Stops the loops and joins their threads.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t size() const { return shards_.size(); }
    boost::asio::io_context& shard(std::size_t index) { return shards_[index]->io; }
    // The shard for the next connection, in turn.
    boost::asio::io_context& next_shard();

    // Runs each shard on a thread of its own; the loops keep running while idle.
    void start();
    // Asks every loop to return; tasks still on them are destroyed with the runtime.
    void stop();
    // Waits for the shard threads to return.
    void join();

private:
    // Tasks and pending operations of one loop may hold objects of another (a listener on the
    // first loop accepts sockets for all of them), so every loop drops what it holds before any
    // loop's services go away.
    struct Loop : boost::asio::io_context {
        // The hint lets the loop keep work it posts to itself on the thread's own queue.
        Loop() : boost::asio::io_context(1) {}
        void drop_everything() { shutdown(); }
    };
    struct Shard {
        Shard() : work(io.get_executor()) {}
        Loop io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    };
    std::vector<std::unique_ptr<Shard>> shards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// The number of shards for this machine: one per hardware thread.
std::size_t default_shard_count();

}  // namespace corvane::server::net
