#pragma once

#include <string_view>

// What an upload is, judged by its bytes alone: what the client claims in Content-Type is never
// read, so a file cannot pass as an image (and be shown inline) by saying so.
namespace corvane::server::files {

// The first of the known signatures that matches, in a fixed order (formats that share a
// container are told apart by what is inside it); otherwise "text/plain" for valid UTF-8 and
// "application/octet-stream" for anything else.
std::string_view detect_content_type(std::string_view bytes);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace corvane::server::files
