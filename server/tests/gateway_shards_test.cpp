#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/tests/gateway_world.hpp"

namespace corvane::server::testing {
namespace {

using namespace std::chrono_literals;

// The test server runs two loops and deals connections to them in turn, so of the four clients
// below two share each loop. One of them stops reading: its writes block once the socket buffers
// are full, it falls more than the broadcast's capacity behind, and it alone is closed as too
// slow, while the three others, on both loops, read every event in the order it was committed.
TEST(GatewayLoops, EveryLoopDeliversTheSameEventsInOrderAndOnlyTheLaggardIsClosed) {
    GatewayWorld world;
    auto owner = world.add_member("owner");
    GatewayClient laggard{world.port()};
    laggard.identify(owner);
    std::vector<std::unique_ptr<GatewayClient>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<GatewayClient>(world.port()));
        readers.back()->identify(owner);
    }

    // Far more bytes than the laggard's socket buffers hold, and far more events than the
    // broadcast keeps; the readers are given time to keep up with each window.
    constexpr int kEvents = 3000;
    constexpr int kWindow = 200;
    const std::string padding(16 * 1024, 'x');
    std::vector<std::atomic<int>> received(readers.size());
    std::vector<std::string> faults(readers.size());
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < readers.size(); ++r) {
        threads.emplace_back([&, r] {
            while (received[r] < kEvents) {
                auto message = readers[r]->read();
                if (!message) {
                    faults[r] = fmt::format("ended after {} events", received[r].load());
                    return;
                }
                if (!message->starts_with(R"({"op":"dispatch")")) continue;
                if (message->find(fmt::format("\"n{}:", received[r].load())) == std::string::npos) {
                    faults[r] = fmt::format("event {} out of order", received[r].load());
                    return;
                }
                ++received[r];
            }
        });
    }
    const auto all_read = [&](int count) {
        for (int i = 0; i < 3000; ++i) {
            bool done = true;
            for (std::size_t r = 0; r < readers.size(); ++r) done = done && (received[r] >= count || !faults[r].empty());
            if (done) return;
            std::this_thread::sleep_for(10ms);
        }
    };
    for (int sent = 0; sent < kEvents;) {
        for (int i = 0; i < kWindow && sent < kEvents; ++i, ++sent) {
            world.post_message(owner.user, fmt::format("n{}:{}", sent, padding));
        }
        all_read(sent);
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t r = 0; r < readers.size(); ++r) {
        EXPECT_EQ(faults[r], "") << "reader " << r;
        EXPECT_EQ(received[r], kEvents) << "reader " << r;
    }

    ASSERT_TRUE(laggard.read_until(R"({"op":"invalid_session")"));
    EXPECT_FALSE(laggard.read());
    ASSERT_TRUE(laggard.closed());
    EXPECT_EQ(laggard.closed()->code, 4005);
    EXPECT_EQ(laggard.closed()->reason, "zu langsam, bitte neu verbinden");

    // The readers are still served after the laggard went.
    world.post_message(owner.user, "danach");
    for (auto& reader : readers) {
        auto next = reader->read_until(R"({"op":"dispatch")");
        ASSERT_TRUE(next);
        EXPECT_NE(next->find("danach"), std::string::npos);
    }
}

// A connection asleep when its loop stops holds itself and the state alive through the task it
// parked, unless the loop destroys that task; under the sanitizers anything kept is reported as a
// leak when the test binary ends.
TEST(GatewayLoops, LoopsThatStopWithConnectionsAsleepFreeThem) {
    std::optional<GatewayClient> client;  // outlives the server
    {
        GatewayWorld world;
        auto member = world.add_member("anna");
        client.emplace(world.port());
        client->identify(member);
    }
    EXPECT_FALSE(client->read());
}

}  // namespace
}  // namespace corvane::server::testing
