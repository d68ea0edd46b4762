#pragma once

#include <string>
#include <string_view>

namespace corvane::server::log {

// Text that a client chose (a message quoting request values) must not start a new log line or
// move the terminal's cursor: control bytes become escapes such as \n, \t or \x1b.
std::string escape_controls(std::string_view text);

}  // namespace corvane::server::log
