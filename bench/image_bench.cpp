// Turning a large photo into an avatar: the whole normalisation for JPEG and PNG input, the
// resampler alone, and libwebp's lossless encoder on the same 256 × 256 picture for reference.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include "server/src/files/image_normalise.hpp"
#include "server/src/files/lanczos.hpp"

namespace {

using namespace corvane::server::files;

constexpr std::uint32_t kSide = 4096;

// Smooth shapes with a little grain, so neither encoder gets an easy flat picture.
const std::vector<std::uint8_t>& photo_rgb() {
    // Built once on first call and shared by every benchmark here: 4096 × 4096 × 3 bytes, about 48
    // MiB of packed RGB rows. Only the first benchmark to call it pays for the build.
    static const std::vector<std::uint8_t> pixels = [] {
        std::vector<std::uint8_t> p(static_cast<std::size_t>(kSide) * kSide * 3);
        // The fixed seed makes the grain, and so both encoded files, the same on every run.
        std::uint32_t seed = 12345;
        for (std::uint32_t y = 0; y < kSide; ++y) {
            for (std::uint32_t x = 0; x < kSide; ++x) {
                // Linear congruential step that wraps at 2^32. Only the top 4 bits are used below,
                // giving grain from -8 to 7.
                seed = seed * 1664525 + 1013904223;
                const int grain = static_cast<int>(seed >> 28) - 8;
                const int dx = static_cast<int>(x) - 2048, dy = static_cast<int>(y) - 1800;
                // Disc of radius 900 centred at (2048, 1800); inside it red is raised by 60 and
                // blue lowered by 40, giving sharp edges for the resampler and encoders.
                const bool disc = dx * dx + dy * dy < 900 * 900;
                std::uint8_t* px = p.data() + (static_cast<std::size_t>(y) * kSide + x) * 3;
                // Red ramps with x, at one step per 16 columns. At (2048, 1800), inside the disc,
                // red is 128 + grain + 60, so 180 to 195. At x = 4095 the sum passes 255 and is
                // clamped.
                px[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x / 16) + grain + (disc ? 60 : 0), 0, 255));
                px[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y / 16) + grain, 0, 255));
                // (x + y) / 32 reaches at most 8190 / 32 = 255, so blue stays in byte range apart
                // from the grain and the disc offset.
                px[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x + y) / 32) + grain + (disc ? -40 : 20), 0, 255));
            }
        }
        return p;
    }();
    return pixels;
}

std::string photo_jpeg() {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    // The standard libjpeg error manager is installed before the create call, as libjpeg requires.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows the output buffer itself. out and size become valid only after
    // jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = kSide;
    cinfo.image_height = kSide;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Set after in_color_space, because jpeg_set_defaults picks its settings from the colour
    // space.
    jpeg_set_defaults(&cinfo);
    // Quality 90, with TRUE forcing baseline-compatible quantisation tables.
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const auto& pixels = photo_rgb();
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is non-const, so the shared pixel rows are cast for reading.
        JSAMPROW row = const_cast<JSAMPLE*>(pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * kSide * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Copied into a std::string before the library-allocated buffer is released with std::free.
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

// libpng write callback: every chunk of encoded bytes is appended to the std::string registered as
// the io pointer in photo_png.
void append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

std::string photo_png() {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // &out is the io pointer handed back to append. No flush function is set.
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, kSide, kSide, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const auto& pixels = photo_rgb();
    for (std::uint32_t y = 0; y < kSide; ++y)
        png_write_row(png, const_cast<png_bytep>(pixels.data() + static_cast<std::size_t>(y) * kSide * 3));
    // Must follow the last of the 4096 rows written above.
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

void BM_NormaliseJpeg4096(benchmark::State& state) {
    // Encoding happens once, outside the timed loop, so only normalize_image on the finished bytes
    // is measured.
    const std::string jpeg = photo_jpeg();
    for (auto _ : state) benchmark::DoNotOptimize(normalize_image(jpeg, ImageKind::avatar));
    // Size is shown in whole KiB, truncated by integer division.
    state.SetLabel(std::to_string(jpeg.size() / 1024) + " KiB JPEG");
}
BENCHMARK(BM_NormaliseJpeg4096)->Unit(benchmark::kMillisecond);

void BM_NormalisePng4096(benchmark::State& state) {
    const std::string png = photo_png();
    for (auto _ : state) benchmark::DoNotOptimize(normalize_image(png, ImageKind::avatar));
    state.SetLabel(std::to_string(png.size() / 1024) + " KiB PNG");
}
BENCHMARK(BM_NormalisePng4096)->Unit(benchmark::kMillisecond);

// Items are source pixels: items_per_second is the rate in pixels, /1e6 for megapixels.
void BM_Lanczos3Rgb8(benchmark::State& state) {
    const auto& pixels = photo_rgb();
    // View over the shared photo: 4096 × 4096, 3 samples per pixel, rows of 4096 × 3 samples.
    const SampleView<std::uint8_t> view{pixels.data(), kSide, kSide, 3, kSide * 3};
    const auto to = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(resample_lanczos3(view, to, to));
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_Lanczos3Rgb8)->Arg(256)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_Lanczos3Rgba16(benchmark::State& state) {
    constexpr std::uint32_t side = 2048;
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(side) * side * 4);
    // Keeps bits 16 to 31 of the 64-bit product i × 2654435761, so neighbouring samples differ
    // widely. The 32 MiB buffer is rebuilt on each run of this benchmark, outside the timed loop.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>(i * 2654435761U >> 16);
    const SampleView<std::uint16_t> view{pixels.data(), side, side, 4, side * 4};
    for (auto _ : state) benchmark::DoNotOptimize(resample_lanczos3(view, 256, 256));
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_Lanczos3Rgba16)->Unit(benchmark::kMillisecond);

void BM_Lanczos3Enlarge64To256(benchmark::State& state) {
    // Flat 64 × 64 RGBA picture with every sample 77.
    std::vector<std::uint8_t> pixels(64 * 64 * 4, 77);
    const SampleView<std::uint8_t> view{pixels.data(), 64, 64, 4, 64 * 4};
    for (auto _ : state) benchmark::DoNotOptimize(resample_lanczos3(view, 256, 256));
    // Unlike the downscaling cases, items here count the 256 × 256 output pixels rather than
    // source pixels.
    state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(BM_Lanczos3Enlarge64To256)->Unit(benchmark::kMicrosecond);

// libwebp's own share: the lossless encode of the 256 × 256 picture the photo becomes.
void BM_WebPEncode256(benchmark::State& state) {
    const auto& pixels = photo_rgb();
    const SampleView<std::uint8_t> view{pixels.data(), kSide, kSide, 3, kSide * 3};
    // Resampled once, untimed, to get the same 256 × 256 picture the full normalisation would
    // encode.
    const auto small = resample_lanczos3(view, 256, 256);
    std::vector<std::uint8_t> rgba;
    // Expands RGB triples to RGBA with opaque alpha 255, giving 256 × 256 × 4 bytes.
    for (std::size_t i = 0; i < small.size(); i += 3) rgba.insert(rgba.end(), {small[i], small[i + 1], small[i + 2], 255});
    for (auto _ : state) benchmark::DoNotOptimize(encode_lossless_webp(rgba, 256));
}
BENCHMARK(BM_WebPEncode256)->Unit(benchmark::kMillisecond);

}  // namespace
