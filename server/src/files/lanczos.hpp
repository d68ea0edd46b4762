#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::server::files {

// A rectangle of interleaved samples inside a larger buffer: `stride` samples from one row to
// the next, so a cut-out square needs no copy before it is resampled.
template <class T>
struct SampleView {
    const T* samples = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::size_t stride = 0;
};

// Separable Lanczos3 resampling of every channel on its own, alpha included and not
// premultiplied. When reducing, the kernel widens by the reduction factor; each output sample's
// weights sum to 1; results are rounded and clamped to the sample type's range, so 16-bit input
// stays 16-bit. A target of the source's own size copies it unchanged.
template <class T>
std::vector<T> resample_lanczos3(const SampleView<T>& source, std::uint32_t width, std::uint32_t height);

extern template std::vector<std::uint8_t> resample_lanczos3(const SampleView<std::uint8_t>&, std::uint32_t,
                                                            std::uint32_t);
extern template std::vector<std::uint16_t> resample_lanczos3(const SampleView<std::uint16_t>&, std::uint32_t,
                                                             std::uint32_t);

}  // namespace corvane::server::files
