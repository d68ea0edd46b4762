#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// The one way the server's modules log: a level, a target (the module path, such as
// "corvane_server::api") and a message. The filter is checked before the message is
// formatted, so a disabled line on a hot path costs a comparison and a lookup.
namespace corvane::server::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

// Whether an event passes the installed filter; before logging is installed nothing does.
bool enabled(std::string_view target, Level level) noexcept;
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(target, level)) return;
    write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::error, target, format, std::forward<Args>(args)...);
}

}  // namespace corvane::server::log
