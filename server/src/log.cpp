#include "server/src/log.hpp"

#include <cstdio>

// Plain output at info level until the real logging set-up takes its place.
namespace corvane::server::log {

bool enabled(std::string_view, Level level) noexcept { return level >= Level::info && level != Level::off; }

void write(std::string_view target, Level, std::string_view message) {
    std::fprintf(stdout, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
}

}  // namespace corvane::server::log
