#include "server/src/net/runtime.hpp"

#include <algorithm>

namespace corvane::server::net {

Runtime::Runtime(std::size_t shards) {
    shards = std::max<std::size_t>(1, shards);
    shards_.reserve(shards);
    for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

Runtime::~Runtime() {
    stop();
    join();
    for (auto& shard : shards_) shard->work.reset();
    // Last first: tasks left on the other loops may hold the server that owns the first loop's
    // listener.
    for (auto shard = shards_.rbegin(); shard != shards_.rend(); ++shard) (*shard)->io.drop_everything();
    shards_.clear();
}

boost::asio::io_context& Runtime::next_shard() {
    return shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()]->io;
}

void Runtime::start() {
    if (!threads_.empty()) return;
    threads_.reserve(shards_.size());
    for (auto& shard : shards_) threads_.emplace_back([io = &shard->io] { io->run(); });
}

void Runtime::stop() {
    for (auto& shard : shards_) shard->io.stop();
}

void Runtime::join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

std::size_t default_shard_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace corvane::server::net
