#include "sfu/src/removal_queue.hpp"

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace corvane::sfu {
namespace {

namespace net = boost::asio;

// How the server's removal listener consumes the queue: until the unit's side is gone.
net::awaitable<void> listen(RemovalReceiver receiver, std::vector<RemovedParticipant>& seen, bool& ended) {
    while (auto removed = co_await receiver.async_receive(net::use_awaitable)) seen.push_back(*removed);
    ended = true;
}

TEST(RemovalQueue, DeliversInOrderAndEndsWhenTheSenderIsGone) {
    net::io_context io;
    auto [sender, receiver] = make_removal_queue();
    std::vector<RemovedParticipant> seen;
    bool ended = false;
    sender.push({1, 10, 100});  // queued before anyone listens
    net::co_spawn(io, listen(std::move(receiver), seen, ended), net::detached);
    io.run_one();
    {
        RemovalSender last = std::move(sender);
        last.push({1, 11, 101});  // handed to the waiting listener
        last.push({2, 12, 102});
    }
    io.run();
    EXPECT_EQ(seen, (std::vector<RemovedParticipant>{{1, 10, 100}, {1, 11, 101}, {2, 12, 102}}));
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace corvane::sfu
