/*
 * Resamples interleaved 8- or 16-bit images with a separable Lanczos3 filter. taps_for computes,
 * for one axis, which contiguous source samples each output sample reads and their weights,
 * normalised to sum to 1. resample_lanczos3 applies the row taps into a float buffer of source
 * width by target height, then the column taps on that buffer, rounding and clamping into the
 * sample type.
 */
#include "server/src/files/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace corvane::server::files {
namespace {

constexpr double kLobes = 3.0;

// lanczos3(x) = 3·sin(πx)·sin(πx/3)/(πx)² for |x| < 3, exactly 1 near 0 and 0 from 3 on; for x =
// 0.5 it gives 3·1·0.5/2.467 ≈ 0.608.
double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-12) return 1.0;
    if (x >= kLobes) return 0.0;
    const double px = std::numbers::pi * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// The taps of one axis: output sample i reads `count[i]` source samples from `first[i]`, with the
// weights at `weights[i * width]`.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;
    std::size_t width = 0;
};

Taps taps_for(std::uint32_t from, std::uint32_t to) {
    // Scale is at least 1, so enlarging keeps a kernel three source samples wide each side while
    // reducing widens it; for 1024 to 256, ratio 4 gives support 12 and width ceil(24)+2 = 26.
    const double ratio = static_cast<double>(from) / to;
    const double scale = std::max(1.0, ratio);
    const double support = kLobes * scale;
    Taps taps;
    // The two extra slots cover floor and ceil rounding of the window at both ends; the inner loop
    // also stops at width.
    taps.width = static_cast<std::size_t>(std::ceil(2 * support)) + 2;
    taps.first.resize(to);
    taps.count.resize(to);
    taps.weights.assign(taps.width * to, 0.0F);
    std::vector<double> raw(taps.width);
    for (std::uint32_t i = 0; i < to; ++i) {
        // Source pixels have centres at j + 0.5; for 1024 to 256, output 0 is centred at 2, reads
        // j from max(0, floor(−10)) = 0 to min(1024, ceil(14)) = 14, so 14 taps.
        const double center = (i + 0.5) * ratio;
        // Taps outside the source are left out and the rest renormalised, so edges keep their level.
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
        const auto hi = static_cast<std::int64_t>(std::min<double>(from, std::ceil(center + support)));
        double sum = 0;
        std::size_t n = 0;
        for (std::int64_t j = lo; j < hi && n < taps.width; ++j, ++n) {
            // Distances are divided by scale, stretching the kernel over the reduction factor.
            raw[n] = lanczos3((static_cast<double>(j) + 0.5 - center) / scale);
            sum += raw[n];
        }
        if (sum == 0) {  // cannot happen for a Lanczos window centred inside the source; kept safe
            raw[0] = 1;
            sum = 1;
            n = std::max<std::size_t>(n, 1);
        }
        taps.first[i] = static_cast<std::uint32_t>(lo);
        taps.count[i] = static_cast<std::uint32_t>(n);
        // Dividing by the sum of the kept taps makes each output's weights total 1, even where the
        // window is cut at an edge.
        for (std::size_t k = 0; k < n; ++k) taps.weights[i * taps.width + k] = static_cast<float>(raw[k] / sum);
    }
    return taps;
}

template <class T>
T to_sample(float v) {
    constexpr float kMax = std::numeric_limits<T>::max();
    // Negative lobes can ring below 0 or above the maximum, so the rounded value is clamped to
    // 0…255 or 0…65535.
    v = std::clamp(std::nearbyint(v), 0.0F, kMax);
    return static_cast<T>(v);
}

}  // namespace

template <class T>
std::vector<T> resample_lanczos3(const SampleView<T>& source, std::uint32_t width, std::uint32_t height) {
    const std::size_t channels = source.channels;
    std::vector<T> out(static_cast<std::size_t>(width) * height * channels);
    // Any zero size gives a vector of width·height·channels zero samples, possibly empty.
    if (width == 0 || height == 0 || source.width == 0 || source.height == 0) return out;
    if (width == source.width && height == source.height) {
        const std::size_t row = static_cast<std::size_t>(width) * channels;
        for (std::uint32_t y = 0; y < height; ++y)
            std::copy_n(source.samples + y * source.stride, row, out.data() + y * row);
        return out;
    }

    // Rows first: each output row is a weighted sum of whole source rows, contiguous in memory,
    // which the compiler vectorises; the columns then run on the already reduced height.
    const Taps rows = taps_for(source.height, height);
    const std::size_t src_row = static_cast<std::size_t>(source.width) * channels;
    // The buffer starts at zero, which the += accumulation below relies on.
    std::vector<float> mid(src_row * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        float* acc = mid.data() + y * src_row;
        const float* w = rows.weights.data() + y * rows.width;
        for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
            const T* in = source.samples + (rows.first[y] + k) * source.stride;
            const float wk = w[k];
            for (std::size_t x = 0; x < src_row; ++x) acc[x] += wk * static_cast<float>(in[x]);
        }
    }

    const Taps cols = taps_for(source.width, width);
    const std::size_t out_row = static_cast<std::size_t>(width) * channels;
    std::vector<float> sums(channels);
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* in = mid.data() + y * src_row;
        T* dst = out.data() + y * out_row;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* w = cols.weights.data() + x * cols.width;
            // Points at the first tapped column of this output sample in the row-reduced buffer.
            const float* px = in + static_cast<std::size_t>(cols.first[x]) * channels;
            std::fill(sums.begin(), sums.end(), 0.0F);
            for (std::uint32_t k = 0; k < cols.count[x]; ++k)
                for (std::size_t c = 0; c < channels; ++c) sums[c] += w[k] * px[k * channels + c];
            for (std::size_t c = 0; c < channels; ++c) dst[x * channels + c] = to_sample<T>(sums[c]);
        }
    }
    return out;
}

// These instantiations back the extern template declarations in the header.
template std::vector<std::uint8_t> resample_lanczos3(const SampleView<std::uint8_t>&, std::uint32_t, std::uint32_t);
template std::vector<std::uint16_t> resample_lanczos3(const SampleView<std::uint16_t>&, std::uint32_t,
                                                      std::uint32_t);

}  // namespace corvane::server::files
