#include "server/src/net/runtime.hpp"

#include <algorithm>

namespace corvane::server::net {

Loops::Loops(std::size_t count) {
    count = std::max<std::size_t>(1, count);
    loops_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

boost::asio::io_context& Loops::next_shard() {
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

Runtime::Runtime(std::size_t shards) : loops_(std::make_shared<Loops>(shards)) {
    work_.reserve(loops_->size());
    for (auto& loop : loops_->loops_) work_.emplace_back(loop->get_executor());
}

Runtime::~Runtime() {
    stop();
    join();
    for (auto& work : work_) work.reset();
    // Tasks and pending operations of one loop may hold objects of another (a listener on the
    // first loop accepts sockets for all of them), so every loop drops what it holds before any
    // loop's services go away; those go with the last holder of the loops. Last first: tasks left
    // on the other loops may hold the server that owns the first loop's listener.
    for (auto loop = loops_->loops_.rbegin(); loop != loops_->loops_.rend(); ++loop) (*loop)->drop_everything();
}

void Runtime::start() {
    if (!threads_.empty()) return;
    threads_.reserve(loops_->size());
    for (auto& loop : loops_->loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
}

void Runtime::stop() {
    for (auto& loop : loops_->loops_) loop->stop();
}

void Runtime::join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

std::size_t default_shard_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace corvane::server::net
