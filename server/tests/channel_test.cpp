#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "server/src/net/broadcast.hpp"
#include "server/src/net/queue.hpp"
#include "server/src/net/wakeup.hpp"

namespace corvane::server {
namespace {

using Channel = net::Broadcast<int>;

int value_of(const Channel::Received& received) {
    auto* value = std::get_if<Channel::Value>(&received);
    return value ? **value : -1;
}

TEST(Broadcast, SubscribersSeeWhatWasSentAfterThey) {
    Channel channel{4};
    EXPECT_EQ(channel.send(std::make_shared<const int>(1)), 0u) << "nobody listens: dropped";
    auto early = channel.subscribe();
    channel.send(std::make_shared<const int>(2));
    auto late = channel.subscribe();
    channel.send(std::make_shared<const int>(3));
    EXPECT_EQ(value_of(early.try_recv()), 2);
    EXPECT_EQ(value_of(early.try_recv()), 3);
    EXPECT_TRUE(std::holds_alternative<Channel::Empty>(early.try_recv()));
    EXPECT_EQ(value_of(late.try_recv()), 3);
    EXPECT_EQ(channel.receiver_count(), 2u);
}

TEST(Broadcast, AReceiverFallingBehindLearnsHowMuchItLost) {
    Channel channel{4};
    auto slow = channel.subscribe();
    int woken = 0;
    slow.set_waker([&] { ++woken; });
    for (int i = 1; i <= 4; ++i) channel.send(std::make_shared<const int>(i));
    EXPECT_EQ(value_of(slow.try_recv()), 1) << "exactly the capacity behind is not yet lagging";
    for (int i = 5; i <= 10; ++i) channel.send(std::make_shared<const int>(i));
    EXPECT_EQ(woken, 10);
    auto lag = slow.try_recv();
    ASSERT_TRUE(std::holds_alternative<Channel::Lagged>(lag));
    EXPECT_EQ(std::get<Channel::Lagged>(lag).missed, 5u);  // 2 to 6 were overwritten
    for (int expected = 7; expected <= 10; ++expected) EXPECT_EQ(value_of(slow.try_recv()), expected);
    EXPECT_TRUE(std::holds_alternative<Channel::Empty>(slow.try_recv()));
}

TEST(Queue, SendersLearnWhenTheReceiverIsGone) {
    auto [sender, receiver] = net::make_queue<std::string>();
    auto copy = sender;
    EXPECT_TRUE(sender.send("a"));
    EXPECT_TRUE(copy.send("b"));
    EXPECT_EQ(receiver.try_recv(), "a");
    EXPECT_EQ(receiver.try_recv(), "b");
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_FALSE(receiver.is_finished());
    {
        auto gone = std::move(receiver);
    }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send("c"));
}

TEST(Queue, ReceiverIsFinishedOnceSendersAreGoneAndItIsDrained) {
    auto pair = net::make_queue<int>();
    auto receiver = std::move(pair.second);
    int woken = 0;
    receiver.set_waker([&] { ++woken; });
    {
        auto sender = std::move(pair.first);
        sender.send(1);
    }
    EXPECT_EQ(woken, 2) << "one wake for the value, one for the last sender leaving";
    EXPECT_FALSE(receiver.is_finished());
    EXPECT_EQ(receiver.try_recv(), 1);
    EXPECT_TRUE(receiver.is_finished());
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

// A connection task that sleeps on its sources must wake for every send, also for one that came
// while it was busy and not yet waiting.
TEST(Wakeup, WakesForSendsBeforeAndDuringTheWait) {
    boost::asio::io_context context;
    auto strand = boost::asio::make_strand(context);
    Channel channel{16};
    auto receiver = channel.subscribe();
    net::Wakeup wakeup{strand};
    receiver.set_waker(wakeup.waker());
    channel.send(std::make_shared<const int>(1));  // before the task ever waits

    std::vector<int> seen;
    boost::asio::co_spawn(
        strand,
        [&]() -> boost::asio::awaitable<void> {
            while (seen.size() < 4) {
                for (auto r = receiver.try_recv(); std::holds_alternative<Channel::Value>(r); r = receiver.try_recv()) {
                    seen.push_back(*std::get<Channel::Value>(r));
                }
                if (seen.size() < 4) co_await wakeup.wait();
            }
        },
        boost::asio::detached);
    std::thread sender{[&] {
        for (int i = 2; i <= 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            channel.send(std::make_shared<const int>(i));
        }
    }};
    context.run_for(std::chrono::seconds(5));
    sender.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace corvane::server
