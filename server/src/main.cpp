#include <cstdio>
#include <string_view>

#include "server/src/version.hpp"

int main(int argc, char** argv) {
    // Placeholder entry until start-up exists: it only reports its version.
    (void)argc;
    (void)argv;
    std::printf("corvane-server %.*s\n", static_cast<int>(corvane::server::kVersion.size()),
                corvane::server::kVersion.data());
    return 0;
}
