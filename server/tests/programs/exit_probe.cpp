// Started by the tests: work on the password lane reads a static string for as long as the
// process lives, and the process ends through end_process with the code given as its argument.
// An exit that ran static destructors would free the string under the reader; the object defined
// before it is destroyed after it and takes its time, so the reader is sure to touch the freed
// bytes meanwhile.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/src/app/end_process.hpp"
#include "server/src/net/blocking.hpp"

namespace {

using namespace std::chrono_literals;

struct SlowToGo {
    ~SlowToGo() { std::this_thread::sleep_for(200ms); }
};

SlowToGo slow_to_go;                      // constructed first, destroyed last
const std::string shared_text(256, 'x');  // long enough to live on the heap
std::atomic<unsigned long> rounds{0};

}  // namespace

int main(int argc, char** argv) {
    namespace net = corvane::server::net;
    const int code = argc > 1 ? std::atoi(argv[1]) : 0;

    boost::asio::io_context io;
    auto read_forever = [] {
        for (unsigned sum = 0;;) {
            for (const char c : shared_text) sum += static_cast<unsigned char>(c);
            asm volatile("" : : "r"(sum) : "memory");  // the bytes are read again each round
            rounds.fetch_add(1, std::memory_order_relaxed);
        }
    };
    auto call = [work = std::move(read_forever)]() mutable -> boost::asio::awaitable<void> {
        auto ended = co_await net::run_blocking(net::Lane::password, std::move(work));
        (void)ended;
    };
    boost::asio::co_spawn(io, std::move(call), boost::asio::detached);
    io.poll();  // the call has queued its work and waits for it
    while (rounds.load(std::memory_order_relaxed) == 0) std::this_thread::sleep_for(1ms);

    std::printf("Arbeit läuft\n");  // left in the buffer: a pipe is fully buffered
    corvane::server::end_process(code);
}
