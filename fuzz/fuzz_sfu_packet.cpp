// The voice datagram parser: any datagram is parsed or refused, and a parsed one encodes to a
// datagram that parses to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sfu/src/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::sfu::SfuPacket;
    auto parsed = SfuPacket::parse(corvane::sfu::Bytes{data, size});
    if (!parsed) {
        (void)corvane::sfu::to_string(parsed.error());
        return 0;
    }
    const auto encoded = parsed.value().encode();
    auto again = SfuPacket::parse(corvane::sfu::Bytes{encoded.data(), encoded.size()});
    if (!again || !(again.value() == parsed.value())) std::abort();
    return 0;
}
