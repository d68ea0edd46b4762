// The process ends while work on the blocking lanes still runs: nothing that work reads is freed
// under it, the exit code is the one asked for, and what was written is out.
#include <string>

#include <gtest/gtest.h>

#include "server/tests/child_process.hpp"

namespace corvane::server {
namespace {

using testing::ChildProcess;

TEST(EndProcess, LaneWorkStillReadingAtExitFindsNothingFreed) {
    for (const int code : {0, 1}) {
        SCOPED_TRACE(code);
        ChildProcess probe{testing::test_program("corvane_exit_probe"), {std::to_string(code)}};
        EXPECT_EQ(probe.wait(), code);
        EXPECT_EQ(probe.out(), "Arbeit läuft\n");
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"}) {
            EXPECT_EQ(probe.err().find(report), std::string::npos) << probe.err();
        }
    }
}

}  // namespace
}  // namespace corvane::server
