#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server::testing {

// A file from tests/fixtures/images.
std::string image_fixture(std::string_view name);
void write_image_fixture(std::string_view name, std::string_view bytes);

// A PNG of `channels` (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA) samples of 8 or 16 bits, row by row.
std::string png_from_samples(std::uint32_t width, std::uint32_t height, int channels,
                             const std::vector<std::uint8_t>& samples);
std::string png_from_samples16(std::uint32_t width, std::uint32_t height, int channels,
                               const std::vector<std::uint16_t>& samples);

struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // empty when the bytes are no WebP file
};
Rgba decode_webp(std::string_view bytes);

// True when the bytes are "RIFF", its size, "WEBP" and exactly one "VP8L" chunk.
bool is_single_vp8l(std::string_view bytes);

}  // namespace corvane::server::testing
