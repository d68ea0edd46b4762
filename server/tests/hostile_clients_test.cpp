// Clients that are slow or hostile on purpose, against the real API router: stalled and dripping
// request headers, bodies that keep arriving or stall, a flood of wrong invitation codes from one
// address, and requests too large or not HTTP at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/community.hpp"
#include "server/src/base/config.hpp"
#include "server/src/state/app_state.hpp"
#include "server/tests/accounts_world.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using testing::AccountsWorld;
using testing::message_of;
using testing::registration;
using testing::TestClient;
using testing::TestServer;

constexpr auto kShortLimit = 1500ms;  // the product waits 30 s; the behaviour is the same

// A plain connected socket, so that thousands of them stay cheap; -1 when connecting failed.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Whether the server closed the connection (end of stream or reset) within the timeout, having
// sent nothing before.
bool closed_without_answer(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

TEST(SlowClients, StalledHeadersNeitherBlockOthersNorOutliveTheHeaderLimit) {
    raise_open_file_limit();
    AccountsWorld world;
    world.server().server().set_idle_timeout(kShortLimit);
    const auto port = world.server().port();

    constexpr int kStalled = 2000;
    std::vector<int> stalled;
    stalled.reserve(kStalled);
    for (int i = 0; i < kStalled; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        stalled.push_back(fd);
        ASSERT_TRUE(send_all(fd, "GET /api/v1/instance HTTP/1.1\r\nHost: a\r\nX-Half: "));
    }
    // A header that keeps dripping in is no better than a stalled one: the limit is on the whole.
    const int dripping = connect_to(port);
    ASSERT_GE(dripping, 0);
    std::atomic<bool> dripping_cut{false};
    std::thread drip{[&] {
        send_all(dripping, "GET /api/v1/instance HTTP/1.1\r\nX-Drip: ");
        for (int i = 0; i < 40 && !dripping_cut; ++i) {
            if (!send_all(dripping, "a")) dripping_cut = true;
            std::this_thread::sleep_for(100ms);
        }
    }};

    // Everyone else is served meanwhile, on fresh and on kept-alive connections.
    for (int i = 0; i < 5; ++i) {
        auto reply = world.server().send("GET", "/api/v1/instance");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
    }
    EXPECT_NE(world.register_owner().user, 0u);

    std::size_t closed = 0;
    for (int fd : stalled) {
        if (closed_without_answer(fd, 10s)) ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, static_cast<std::size_t>(kStalled));
    EXPECT_TRUE(closed_without_answer(dripping, 10s));
    dripping_cut = true;
    drip.join();
    ::close(dripping);
}

TEST(SlowClients, ABodyThatKeepsArrivingIsReadOneThatStallsIsCut) {
    AccountsWorld world;
    world.register_owner();
    world.server().server().set_idle_timeout(kShortLimit);
    const auto port = world.server().port();
    const std::string body = registration("langsam");

    // Arriving in pieces over twice the limit, never pausing as long as the limit.
    TestClient slow{port};
    slow.write("POST /api/v1/auth/register HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    const std::size_t pieces = 6;
    const std::size_t piece = (body.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        std::this_thread::sleep_for(kShortLimit / 3);
        slow.write(body.substr(at, piece));
    }
    auto reply = slow.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201u) << reply->body;

    // Half a body, then silence: the connection ends without an answer and nothing is made.
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string other = registration("stumm");
    ASSERT_TRUE(send_all(fd, "POST /api/v1/auth/register HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(other.size()) + "\r\n\r\n" +
                             other.substr(0, other.size() / 2)));
    EXPECT_TRUE(closed_without_answer(fd, 10s));
    ::close(fd);
    std::scoped_lock lock{world.state().data_mutex};
    EXPECT_EQ(world.state().data.accounts.count("stumm"), 0u);
    EXPECT_EQ(world.state().data.accounts.count("langsam"), 1u);
}

std::shared_ptr<AppState> behind_a_proxy() {
    AppState::Init init;
    init.next_id = testing::kFirstFreeId;
    init.community = core::Community::seeded("Test", core::JoinPolicy::open, {testing::kDefaultRole, 2, 3, 4, 5});
    init.config.trusted_proxies = parse_trusted_proxies("127.0.0.1").value();
    return AppState::create(std::move(init));
}

api::Router full_router() {
    api::Router top;
    top.nest("/api/v1", api::router());
    return top;
}

TEST(HostileClients, AFloodOfWrongInviteCodesMeetsTheLimiterWhileOthersAreServed) {
    TestServer server{full_router(), behind_a_proxy()};
    const std::vector<std::pair<std::string, std::string>> flooder = {{"X-Forwarded-For", "203.0.113.5"}};
    const std::vector<std::pair<std::string, std::string>> neighbour = {{"X-Forwarded-For", "198.51.100.7"}};

    // Many at once from one address: checking and counting are one step, so no more than the
    // limit of guesses gets through however they interleave.
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    std::atomic<int> looked_at{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::atomic<int> neighbour_ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto reply = server.send("GET", "/api/v1/instance?invite=WRONG" + std::to_string(t * 100 + i), flooder);
                if (!reply) {
                    ++other;
                } else if (reply->status == 429) {
                    ++refused;
                } else if (reply->status == 200 && reply->body.find(R"("invite":"invalid")") != std::string::npos) {
                    ++looked_at;
                } else {
                    ++other;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            auto reply = server.send("GET", "/api/v1/instance", neighbour);
            if (reply && reply->status == 200) ++neighbour_ok;
        }
    });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(looked_at.load(), static_cast<int>(JoinFailures::kLimit));
    EXPECT_EQ(refused.load(), kThreads * kEach - static_cast<int>(JoinFailures::kLimit));
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(neighbour_ok.load(), 20);
    // The neighbour's own wrong code is looked at; the flooder stays refused.
    auto checked = server.send("GET", "/api/v1/instance?invite=WRONG", neighbour);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->status, 200u);
    EXPECT_NE(checked->body.find(R"("invite":"invalid")"), std::string::npos);
    auto still = server.send("GET", "/api/v1/instance?invite=WRONG", flooder);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 429u);
}

TEST(HostileClients, ServerPasswordGuessesSentAtOnceMeetTheLimiter) {
    // The password's verification is slow; guesses that all arrive while it runs must still be
    // counted against the one limit rather than each pass the check before any is counted.
    AccountsWorld world;
    world.register_owner();
    world.set_server_password("geheim-123");
    world.set_policy(core::JoinPolicy::password);
    constexpr int kGuesses = 12;
    std::atomic<int> wrong{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kGuesses; ++i) {
        threads.emplace_back([&, i] {
            auto reply = world.post("/auth/register", registration("rate" + std::to_string(i),
                                                                   R"(,"server_password":"falsch)" + std::to_string(i) + "\""));
            if (reply.status == 403) ++wrong;
            if (reply.status == 429) ++refused;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), static_cast<int>(JoinFailures::kLimit));
    EXPECT_EQ(refused.load(), kGuesses - static_cast<int>(JoinFailures::kLimit));
}

TEST(HostileClients, OversizedAndMalformedRequestsAreRefusedAndChangeNothing) {
    AccountsWorld world;
    const auto port = world.server().port();
    const std::string limit_text = "Failed to buffer the request body: length limit exceeded";

    // Announced too large: refused before a byte of the body is read.
    auto announced = world.server().raw("POST /api/v1/auth/register HTTP/1.1\r\nHost: a\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " +
                                        std::to_string(api::kMaxJsonBodyBytes + 1) + "\r\n\r\n{");
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->status, 400u);
    EXPECT_EQ(message_of(*announced), limit_text);

    // Chunked with no length told: refused once the chunks pass the limit.
    {
        TestClient client{port};
        client.write("POST /api/v1/auth/register HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n");
        const std::string chunk(64 * 1024, ' ');
        std::string framed;
        for (std::size_t sent = 0; sent <= api::kMaxJsonBodyBytes; sent += chunk.size()) {
            framed += "10000\r\n" + chunk + "\r\n";
        }
        client.write(framed);
        auto reply = client.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400u);
        EXPECT_EQ(message_of(*reply), limit_text);
        EXPECT_FALSE(reply->keep_alive);
    }

    // A raw upload over the instance's size limit, announced or chunked: 413, nothing stored.
    const auto owner = world.register_owner();
    {
        std::scoped_lock lock{world.state().community_mutex};
        world.state().community.settings.upload.max_file_size = 1024;
    }
    const std::string upload_head = "POST /api/v1/files HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + owner.token +
                                    "\r\nX-Filename: gross.bin\r\n";
    for (const std::string& request :
         {upload_head + "Content-Length: 1025\r\n\r\n" + std::string(1025, 'x'),
          upload_head + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n"}) {
        auto reply = world.server().raw(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413u) << reply->body;
        EXPECT_EQ(message_of(*reply), "Datei ist größer als 1024 Bytes");
    }
    {
        std::scoped_lock lock{world.state().community_mutex};
        EXPECT_TRUE(world.state().community.files.empty());
    }

    // Not HTTP, a broken header line, an absurd length: closed without a word.
    for (const std::string& bytes : {std::string{"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15},
                                    std::string{"GET /api/v1/instance HTTP/1.1\r\nBad Header\r\n\r\n"},
                                    std::string{"POST /api/v1/auth/login HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"}}) {
        auto reply = world.server().raw(bytes);
        EXPECT_TRUE(!reply || reply->status == 400u) << bytes;
    }

    std::scoped_lock lock{world.state().data_mutex};
    EXPECT_EQ(world.state().data.accounts.size(), 1u);  // the owner alone
}

}  // namespace
}  // namespace corvane::server
