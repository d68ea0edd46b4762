#include "server/src/app/end_process.hpp"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_LEAK_CHECK 1
#endif
#endif
#if defined(CORVANE_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

#include "server/src/app/logging.hpp"

namespace corvane::server {

void end_process(int code) {
    flush_logs();
    std::fflush(nullptr);
#if defined(CORVANE_LEAK_CHECK)
    // A normal exit runs the leak check, _Exit does not; the tests run the binary with it on.
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

}  // namespace corvane::server
