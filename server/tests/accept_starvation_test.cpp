#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/app/lib.hpp"
#include "server/src/net/fd_limit.hpp"
#include "server/tests/http_fixture.hpp"

namespace corvane::server::testing {
namespace {

// Holds every free descriptor of the process below a lowered soft limit until released.
class DescriptorHog {
public:
    DescriptorHog() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = 256;  // small, so filling it is quick; the test's own descriptors fit
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            int fd = ::dup(0);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorHog() { release(); }
    void release() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return !held_.empty(); }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(AcceptLoop, ServesAgainOnceDescriptorsAreFree) {
    TestServer server{app_router()};
    // One request first, so the server's threads run and every path the accept loop takes has
    // been taken once: the sanitizers' first look at a type needs a descriptor of its own.
    auto warm = server.send("GET", "/health");
    ASSERT_TRUE(warm);
    ASSERT_EQ(warm->status, 200u);
    for (int i = 0; i < 200 && server.server().open_connections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // its connection winds down first
    }
    // The client's socket exists before the descriptors run out; connecting needs none more,
    // and the kernel completes it into the listener's backlog while the server cannot accept.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        DescriptorHog hog;
        ASSERT_TRUE(hog.exhausted());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the accept fails over and over
    }
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char buffer[256] = {};
    auto n = ::recv(client, buffer, sizeof buffer - 1, 0);
    ::close(client);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200")) << buffer;
}

TEST(AcceptLoop, OpenFileLimitIsRaisedToTheHardLimit) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
    setrlimit(RLIMIT_NOFILE, &lowered);
    auto limit = net::raise_open_file_limit();
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(limit);
    EXPECT_EQ(*limit, static_cast<std::uint64_t>(saved.rlim_max));
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

}  // namespace
}  // namespace corvane::server::testing
