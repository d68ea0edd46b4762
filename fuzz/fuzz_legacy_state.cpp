// The reader of the older state.json: any file is read or refused with a message, never more.
// A document it accepts writes back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/src/persist/legacy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace persist = corvane::server::persist;
    const std::string_view bytes{reinterpret_cast<const char*>(data), size};
    (void)persist::read_legacy_version(bytes);
    auto snapshot = persist::read_legacy_snapshot(bytes);
    if (!snapshot) return 0;
    const auto written = persist::write_legacy_snapshot(snapshot.value());
    auto again = persist::read_legacy_snapshot(written);
    if (!again || !(again.value() == snapshot.value())) std::abort();
    return 0;
}
