#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "server/src/net/broadcast.hpp"
#include "server/src/net/queue.hpp"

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

// What was taken and not yet passed on still counts; the first send that would pass the limit
// closes the queue to every later one, wakes the receiver once and adds nothing.
TEST(Queue, AtItsLimitStopsTakingAndTellsTheReceiver) {
    auto [sender, receiver] = net::make_queue<std::string>({10, +[](const std::string& s) { return s.size(); }});
    int woken = 0;
    receiver.set_waker([&] { ++woken; });
    EXPECT_TRUE(sender.send("abcd"));
    EXPECT_TRUE(sender.send("efgh"));
    EXPECT_EQ(receiver.try_recv(), "abcd");
    EXPECT_FALSE(receiver.is_overflowed());
    receiver.passed_on();
    EXPECT_TRUE(sender.send("ijklmn")) << "4 + 6: exactly the limit";
    EXPECT_EQ(receiver.try_recv(), "efgh");
    EXPECT_FALSE(sender.send("o")) << "efgh is taken but not passed on";
    EXPECT_TRUE(receiver.is_overflowed());
    EXPECT_TRUE(sender.is_closed());
    receiver.passed_on();
    EXPECT_FALSE(sender.send("p")) << "room again, but an overflowed queue stays closed";
    EXPECT_EQ(woken, 4) << "three sends and the overflow";
    EXPECT_EQ(sender.peak_bytes(), 10u);
    EXPECT_EQ(receiver.try_recv(), "ijklmn");
    EXPECT_FALSE(receiver.try_recv());
}

// Lent items count by their handles until there is room for them; then each is taken as its
// owner holds it by then, or skipped when the owner has let it go. What was sent after them waits
// its turn, and a lent item too large for the limit still goes once nothing else is held, the
// next one waiting behind it.
TEST(Queue, LentItemsComeInAsRoomIsMadeAndOnlyWhileTheirOwnerKeepsThem) {
    auto [sender, receiver] = net::make_queue<std::string>({300, +[](const std::string& s) { return s.size(); }});
    int woken = 0;
    receiver.set_waker([&] { ++woken; });
    std::map<std::string, std::string> owner{{"a", std::string(120, 'a')}, {"b", std::string(120, 'b')},
                                             {"c", std::string(120, 'c')}, {"z", std::string(400, 'z')}};
    auto lend = [&](std::string name) -> net::Lent<std::string> {
        return [&owner, name]() -> std::optional<std::string> {
            const auto found = owner.find(name);
            if (found == owner.end()) return std::nullopt;
            return found->second;
        };
    };
    const std::string x(20, 'x');
    EXPECT_TRUE(sender.send(x));
    EXPECT_TRUE(sender.send_lent({lend("a"), lend("b"), lend("c")})) << "20 + 3 handles of 64";
    EXPECT_TRUE(sender.send("y")) << "behind the lent ones";
    EXPECT_EQ(receiver.try_recv(), x);
    EXPECT_EQ(receiver.try_recv(), owner["a"]) << "20 + 120 + two handles fit, b does not yet";
    EXPECT_FALSE(receiver.try_recv());

    owner.erase("b");
    owner["c"] = std::string(120, 'C');
    receiver.passed_on();
    EXPECT_EQ(receiver.try_recv(), std::string(120, 'C')) << "b is gone; c as it is now";
    EXPECT_EQ(receiver.try_recv(), "y");
    receiver.passed_on();
    EXPECT_EQ(woken, 4) << "three sends and the room made";

    EXPECT_TRUE(sender.send_lent({lend("z")}));
    EXPECT_EQ(receiver.try_recv(), owner["z"]) << "alone, it passes the limit";
    EXPECT_TRUE(sender.send_lent({lend("a")}));
    EXPECT_FALSE(receiver.try_recv()) << "no other lent item fits beside it";
    receiver.passed_on();
    EXPECT_EQ(receiver.try_recv(), owner["a"]);
    EXPECT_FALSE(receiver.is_overflowed());
    EXPECT_LE(sender.peak_bytes(), 400u + 64u);
}

// Lent items have a budget of their own: however many stream in, what is sent after them is
// judged only by the sent items held. They come in only while everything held fits, so a receiver
// that keeps up holds no more than the limit; one that stops reading, lent one batch after
// another, is closed once what was sent passes the limit, holding at most the limit of each
// beside the handles still waiting.
TEST(Queue, LentItemsLeaveTheLimitToWhatIsSentAfterThem) {
    auto [sender, receiver] = net::make_queue<std::string>({300, +[](const std::string& s) { return s.size(); }});
    const std::string lent(120, 'l');
    std::vector<net::Lent<std::string>> batch(4, [&lent] { return std::optional{lent}; });
    EXPECT_TRUE(sender.send_lent(std::move(batch)));
    EXPECT_EQ(receiver.try_recv(), lent);
    EXPECT_EQ(receiver.try_recv(), std::nullopt) << "120 + 3 handles of 64: the second waits";
    receiver.passed_on();
    EXPECT_EQ(receiver.try_recv(), lent);
    EXPECT_TRUE(sender.send(std::string(250, 's'))) << "beside 120 + 2 handles lent: only the sent count";
    receiver.passed_on();
    std::vector<std::string> got;
    while (auto item = receiver.try_recv()) {
        got.push_back(*item);
        receiver.passed_on();
    }
    EXPECT_EQ(got, (std::vector{lent, lent, std::string(250, 's')})) << "in order";
    EXPECT_FALSE(receiver.is_overflowed());
    EXPECT_LE(sender.peak_bytes(), 300u + 250u);

    // Now it stops reading.
    const auto batch_of_two = [&lent] {
        return std::vector<net::Lent<std::string>>(2, [&lent] { return std::optional{lent}; });
    };
    EXPECT_TRUE(sender.send_lent(batch_of_two()));
    EXPECT_TRUE(sender.send_lent(batch_of_two()));
    EXPECT_EQ(receiver.try_recv(), lent);
    EXPECT_EQ(receiver.try_recv(), lent);
    EXPECT_EQ(receiver.try_recv(), std::nullopt) << "240 + 2 handles: the second batch waits";
    EXPECT_TRUE(sender.send(std::string(200, 's')));
    EXPECT_TRUE(sender.send(std::string(100, 's'))) << "exactly the limit of what was sent";
    EXPECT_FALSE(sender.send("s"));
    EXPECT_TRUE(receiver.is_overflowed());
    EXPECT_LE(sender.peak_bytes(), 2 * 300u + 2 * 64u) << "the limit of each beside the waiting handles";
}

// The waiting handles are judged by themselves: one hand-over still streaming in keeps the lent
// items held near the limit, and the next one's handles find room beside them all the same, then
// come in behind it, in order. Only handles that alone pass the limit, piled up ahead of a
// receiver that never reaches them, close the queue; neither sent nor lent items count for them.
TEST(Queue, WaitingHandlesAreJudgedApartFromWhatIsHeld) {
    auto [sender, receiver] = net::make_queue<std::string>({300, +[](const std::string& s) { return s.size(); }});
    const auto lend = [](char c, std::size_t n) -> net::Lent<std::string> {
        return [=] { return std::optional{std::string(n, c)}; };
    };
    EXPECT_TRUE(sender.send_lent({lend('a', 250), lend('b', 100)}));
    EXPECT_EQ(receiver.try_recv(), std::string(250, 'a'));
    EXPECT_TRUE(sender.send("s"));
    EXPECT_TRUE(sender.send_lent({lend('c', 100), lend('d', 10)})) << "250 lent + 3 handles waiting";
    EXPECT_TRUE(sender.send("t"));
    receiver.passed_on();
    std::string got;
    while (auto item = receiver.try_recv()) {
        got += item->front();
        receiver.passed_on();
    }
    EXPECT_EQ(got, "bscdt");
    EXPECT_FALSE(receiver.is_overflowed());

    EXPECT_TRUE(sender.send(std::string(300, 'x')));
    EXPECT_TRUE(sender.send_lent(std::vector<net::Lent<std::string>>(4, lend('e', 1)))) << "4 handles of 64";
    EXPECT_FALSE(sender.send_lent({lend('e', 1)})) << "a fifth passes the limit";
    EXPECT_TRUE(receiver.is_overflowed());
}

}  // namespace
}  // namespace corvane::server
