// The small readers of a request's path, headers and query: path ids, the bearer token, the
// JSON content type and form-encoded queries. The first byte picks the reader, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/src/api/mod.hpp"
#include "server/src/api/query.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/net/http_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text{reinterpret_cast<const char*>(data) + 1, size - 1};
    switch (data[0] % 4) {
        case 0: {
            auto id = corvane::server::api::parse_path_id(text);
            // Whatever is accepted is a number the decimal writer gives back (up to sign and zeros).
            if (id && std::to_string(*id).size() > text.size()) std::abort();
            break;
        }
        case 1: {
            corvane::server::net::Headers headers{{{"authorization", text}}};
            auto token = corvane::server::bearer_token(headers);
            if (token && token->size() > text.size()) std::abort();
            break;
        }
        case 2:
            (void)corvane::server::api::is_json_content_type(text);
            break;
        default: {
            for (const auto& [key, value] : corvane::server::api::form_pairs(text)) {
                if (key.size() > text.size() || value.size() > text.size()) std::abort();
            }
            (void)corvane::server::api::form_decode(text);
            break;
        }
    }
    return 0;
}
