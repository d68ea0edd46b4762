// The upload content-type detector: any bytes get one of its answers, and plain text only for
// well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/src/files/content_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes{reinterpret_cast<const char*>(data), size};
    const auto type = corvane::server::files::detect_content_type(bytes);
    if (type.empty()) std::abort();
    if (type == "text/plain" && !corvane::server::files::is_valid_utf8(bytes)) std::abort();
    return 0;
}
