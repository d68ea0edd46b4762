/*
 * Reads and writes image fixture files under a directory fixed at build time. It also encodes raw
 * sample buffers as in-memory PNGs with libpng, decodes WebP to RGBA with libwebp, and checks
 * whether bytes form a WebP container holding a single lossless chunk. Both PNG builders go
 * through write_png, which streams libpng's output into a std::string through the append callback.
 * The 16-bit builder first splits each sample into a big-endian byte pair, because PNG stores
 * 16-bit samples most significant byte first.
 */
#include "server/tests/image_samples.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <png.h>
#include <webp/decode.h>

namespace corvane::server::testing {
namespace {

// Joins name onto the directory given by the CORVANE_IMAGE_FIXTURES macro; a name with
// subdirectories gives a nested path, which write_image_fixture creates first.
std::filesystem::path fixture_path(std::string_view name) {
    return std::filesystem::path{CORVANE_IMAGE_FIXTURES} / name;
}

// libpng write callback: the io pointer is the std::string handed to png_set_write_fn, so each
// encoded piece is appended to it in order.
void append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// channels must be 1 to 4, since it indexes kTypes as channels - 1, and depth is 8 or 16. rows
// holds height rows of width * channels samples, packed with no padding.
std::string write_png(std::uint32_t width, std::uint32_t height, int channels, int depth, const std::uint8_t* rows) {
    static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp back to this point, which turns them into an exception.
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("PNG writer failed");
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, width, height, depth, kTypes[channels - 1], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Bytes per row; for example, width 3 in RGBA at depth 16 gives 3 * 4 * 2 = 24.
    const std::size_t row = static_cast<std::size_t>(width) * channels * (depth / 8);
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rows + y * row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string image_fixture(std::string_view name) {
    std::ifstream in{fixture_path(name), std::ios::binary};
    if (!in) throw std::runtime_error("missing image fixture " + std::string{name});
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_image_fixture(std::string_view name, std::string_view bytes) {
    std::filesystem::create_directories(fixture_path(name).parent_path());
    std::ofstream{fixture_path(name), std::ios::binary} << bytes;
}

std::string png_from_samples(std::uint32_t width, std::uint32_t height, int channels,
                             const std::vector<std::uint8_t>& samples) {
    return write_png(width, height, channels, 8, samples.data());
}

std::string png_from_samples16(std::uint32_t width, std::uint32_t height, int channels,
                               const std::vector<std::uint16_t>& samples) {
    std::vector<std::uint8_t> big_endian(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // 0x1234 becomes the bytes 0x12 then 0x34.
        big_endian[2 * i] = static_cast<std::uint8_t>(samples[i] >> 8);
        big_endian[2 * i + 1] = static_cast<std::uint8_t>(samples[i] & 0xff);
    }
    return write_png(width, height, channels, 16, big_endian.data());
}

Rgba decode_webp(std::string_view bytes) {
    Rgba out;
    std::uint8_t* pixels = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                          &out.width, &out.height);
    // Undecodable input gives an empty Rgba with width and height 0.
    if (pixels == nullptr) return Rgba{};
    // libwebp owns the returned buffer of width * height * 4 bytes, so it is copied out and then
    // released with WebPFree.
    out.pixels.assign(pixels, pixels + static_cast<std::size_t>(out.width) * out.height * 4);
    WebPFree(pixels);
    return out;
}

bool is_single_vp8l(std::string_view bytes) {
    // Reads four bytes starting at `at` as a little-endian unsigned value, the byte order RIFF
    // uses for sizes.
    auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
        return v;
    };
    // Twenty bytes is the 12-byte RIFF header plus one 8-byte chunk header.
    if (bytes.size() < 20 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WEBP") return false;
    // The RIFF size field counts everything after the first 8 bytes and must match exactly, so
    // extra trailing bytes fail.
    if (le32(4) != bytes.size() - 8 || bytes.substr(12, 4) != "VP8L") return false;
    const std::uint64_t chunk = le32(16);
    // Chunk payloads are padded to an even length, so a 5-byte payload needs 20 + 5 + 1 = 26 bytes
    // in total; any further chunk would make the total larger and fail.
    return 20 + chunk + (chunk & 1) == bytes.size();
}

}  // namespace corvane::server::testing
