// The image normaliser for avatars, server icons and emojis: any upload is converted or refused.
// A converted image is a WebP file of the kind's side. Built with a lowered decode budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/src/files/image_normalise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace files = corvane::server::files;
    const std::string_view bytes{reinterpret_cast<const char*>(data), size};
    // Emojis have the smallest side, which keeps the resampling cheap.
    auto converted = files::normalize_image(bytes, files::ImageKind::emoji);
    if (converted && converted.value().compare(0, 4, "RIFF") != 0) std::abort();
    if (!converted) (void)converted.error().message();
    return 0;
}
