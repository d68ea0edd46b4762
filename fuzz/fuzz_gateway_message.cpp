// The reader of the gateway's client messages: every text frame is one op or refused whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/src/gateway/client_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    auto message = corvane::server::gateway::read_client_message(text);
    if (message) (void)message.value().value.index();
    return 0;
}
