/*
 * Tests image normalisation and the Lanczos-3 resampler by converting PNG, JPEG, GIF and WebP
 * inputs and decoding the WebP output back to RGBA to check pixels. Golden files beside each
 * fixture pin the full conversion, while synthetic PNGs built from sample arrays check cropping,
 * channel expansion and 16-bit rounding one pixel at a time. The refusal tests patch the size
 * fields inside real fixtures, or assemble a minimal WebP animation header, so that decoders hit
 * their size and memory limits without a huge file on disk. normalised and refusal wrap the call,
 * turning an unexpected outcome into a visible failure or message.
 */
#include "server/src/files/image_normalise.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/files/lanczos.hpp"
#include "server/tests/image_samples.hpp"

namespace corvane::server::files {
namespace {

using testing::decode_webp;
using testing::image_fixture;
using testing::is_single_vp8l;
using testing::png_from_samples;
using testing::png_from_samples16;
using testing::Rgba;

std::string normalised(std::string_view bytes, ImageKind kind) {
    auto out = normalize_image(bytes, kind);
    // A failure is recorded but not fatal; the empty string returned makes the following decode or
    // size check fail too, inside the same trace.
    if (!out) ADD_FAILURE() << out.error().message();
    return out ? out.value() : std::string{};
}

std::string refusal(std::string_view bytes) {
    auto out = normalize_image(bytes, ImageKind::avatar);
    // A success gives a marker text, so a case that expected a message fails showing that the
    // picture was converted.
    return out ? std::string{"(converted)"} : out.error().message();
}

const std::uint8_t* pixel(const Rgba& image, int x, int y) {
    // Pixels are row-major with four bytes each, and the row index is widened before multiplying
    // so large offsets do not overflow int; for example (2, 1) in a 256-wide image starts at (256
    // + 2) × 4 = 1032.
    return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
}

std::vector<std::uint8_t> rgba(const std::uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

// Goldens: every accepted flavour of every format, converted and compared by decoded pixels with
// the picture checked in beside it. Set CORVANE_WRITE_IMAGE_GOLDENS=1 once to write them anew.
struct GoldenCase {
    const char* source;
    ImageKind kind;
};
// The list also drives the truncation test, so each added source must be an accepted format.
constexpr GoldenCase kGoldenCases[] = {
    {"png_rgba16.png", ImageKind::avatar},       {"png_grey16.png", ImageKind::emoji},
    {"png_palette_trns.png", ImageKind::emoji},  {"png_interlaced.png", ImageKind::server_icon},
    {"jpeg_baseline.jpg", ImageKind::emoji},     {"jpeg_progressive.jpg", ImageKind::emoji},
    {"jpeg_cmyk.jpg", ImageKind::emoji},         {"jpeg_grey.jpg", ImageKind::emoji},
    {"gif_interlaced.gif", ImageKind::emoji},    {"gif_animated.gif", ImageKind::emoji},
    {"webp_lossy.webp", ImageKind::emoji},       {"webp_lossless.webp", ImageKind::emoji},
    {"webp_animated.webp", ImageKind::emoji},
};

TEST(ImageNormalise, FixturesMatchTheirGoldens) {
    // Any value of the variable enables writing; the golden is then written before it is read
    // back, so that run compares the output with itself and passes.
    const bool write = std::getenv("CORVANE_WRITE_IMAGE_GOLDENS") != nullptr;
    for (const auto& c : kGoldenCases) {
        SCOPED_TRACE(c.source);
        const std::string out = normalised(image_fixture(c.source), c.kind);
        EXPECT_TRUE(is_single_vp8l(out));
        const std::string golden_name = std::string{"expected/"} + c.source + ".webp";
        if (write) testing::write_image_fixture(golden_name, out);
        const Rgba got = decode_webp(out);
        const Rgba want = decode_webp(image_fixture(golden_name));
        // The output must be a square whose side is the kind's side, whatever the source size.
        const int side = static_cast<int>(image_side(c.kind));
        ASSERT_EQ(got.width, side);
        ASSERT_EQ(got.height, side);
        ASSERT_EQ(want.pixels.size(), got.pixels.size());
        // Resampling in another evaluation order may round a sample the other way.
        int worst = 0;
        for (std::size_t i = 0; i < got.pixels.size(); ++i)
            worst = std::max(worst, std::abs(int{got.pixels[i]} - int{want.pixels[i]}));
        EXPECT_LE(worst, 1);
    }
}

TEST(ImageNormalise, FixtureContentSurvives) {
    // Transparency stays transparent: the bottom right corners of these pictures are clear.
    for (const char* name : {"png_palette_trns.png", "gif_interlaced.gif", "webp_lossless.webp", "gif_animated.gif",
                             "webp_animated.webp"}) {
        SCOPED_TRACE(name);
        const Rgba out = decode_webp(normalised(image_fixture(name), ImageKind::emoji));
        // Alpha is the fourth byte of the pixel.
        EXPECT_EQ(pixel(out, 127, 127)[3], 0);
    }
    // An animation gives its first frame: a red block in the middle of a clear screen.
    for (const char* name : {"gif_animated.gif", "webp_animated.webp"}) {
        SCOPED_TRACE(name);
        const Rgba out = decode_webp(normalised(image_fixture(name), ImageKind::emoji));
        // Frames after the first would change this pixel, so an exact opaque red here shows that
        // only the first frame was taken.
        EXPECT_EQ(rgba(pixel(out, 64, 64)), (std::vector<std::uint8_t>{255, 0, 0, 255}));
    }
    // A grey JPEG becomes opaque grey.
    const Rgba grey = decode_webp(normalised(image_fixture("jpeg_grey.jpg"), ImageKind::emoji));
    // Every pixel is checked: the three colour samples must match and alpha must be 255.
    for (std::size_t i = 0; i < grey.pixels.size(); i += 4) {
        ASSERT_EQ(grey.pixels[i], grey.pixels[i + 1]);
        ASSERT_EQ(grey.pixels[i], grey.pixels[i + 2]);
        ASSERT_EQ(grey.pixels[i + 3], 255);
    }
}

// Every pixel distinct, so a shifted or mirrored cut shows.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> samples;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            samples.insert(samples.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                           static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(x * 7 + y)});
    return samples;
}

TEST(ImageNormalise, CutsTheCentredSquare) {
    // A square of the target side is copied unchanged, so the cut shows pixel for pixel; an odd
    // leftover goes on the right or at the bottom. Alpha 0 keeps its colour too.
    struct Cut { std::uint32_t width, height, left, top; };
    // The left or top offset is half the surplus rounded down: 259 wide leaves 3 extra columns, so
    // 1 is cut on the left and 2 on the right; 257 leaves 1, cut on the right, so the offset stays
    // 0.
    for (const Cut c : {Cut{256, 256, 0, 0}, Cut{257, 256, 0, 0}, Cut{259, 256, 1, 0}, Cut{256, 257, 0, 0},
                        Cut{256, 259, 0, 1}, Cut{260, 256, 2, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        const auto source = pattern(c.width, c.height);
        // Four channels with alpha varying across the pattern, so colour under alpha 0 must come
        // through as well.
        const Rgba out = decode_webp(normalised(png_from_samples(c.width, c.height, 4, source), ImageKind::avatar));
        ASSERT_EQ(out.width, 256);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                ASSERT_EQ(rgba(pixel(out, x, y)),
                          std::vector<std::uint8_t>(source.begin() + ((y + c.top) * c.width + x + c.left) * 4,
                                                    source.begin() + ((y + c.top) * c.width + x + c.left) * 4 + 4))
                    << x << "," << y;
    }
}

TEST(ImageNormalise, ResizesToTheKindsSide) {
    // A single colour stays that colour whether enlarged or reduced; grey without alpha becomes opaque.
    struct Resize { std::uint32_t side; int channels; std::vector<std::uint8_t> colour; ImageKind kind; std::vector<std::uint8_t> want; };
    // Sides 1 and 64 are enlarged and 256 may be reduced; one- and three-channel sources gain
    // alpha 255, and the grey-plus-alpha case copies grey into all three colours and keeps its
    // alpha.
    const Resize cases[] = {
        {1, 4, {10, 200, 30, 77}, ImageKind::avatar, {10, 200, 30, 77}},
        {1, 1, {99}, ImageKind::emoji, {99, 99, 99, 255}},
        {64, 3, {1, 2, 250}, ImageKind::server_icon, {1, 2, 250, 255}},
        {256, 2, {40, 128}, ImageKind::emoji, {40, 40, 40, 128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.side << " px, " << c.channels << " channels");
        std::vector<std::uint8_t> samples;
        // The source is the single colour repeated side × side times, with one entry per channel.
        for (std::uint32_t i = 0; i < c.side * c.side; ++i) samples.insert(samples.end(), c.colour.begin(), c.colour.end());
        const Rgba out = decode_webp(normalised(png_from_samples(c.side, c.side, c.channels, samples), c.kind));
        const int side = static_cast<int>(image_side(c.kind));
        ASSERT_EQ(out.width, side);
        ASSERT_EQ(out.height, side);
        // Every output pixel must equal the expected colour exactly, with no tolerance for
        // resampling.
        for (int i = 0; i < side * side; ++i) ASSERT_EQ(rgba(out.pixels.data() + i * 4), c.want) << i;
    }
}

TEST(ImageNormalise, SixteenBitSamplesRoundToEightBits) {
    // (v + 128) / 257: 65535 → 255, 128 → 0, 129 → 1, 32896 → 128.
    std::vector<std::uint16_t> samples(256 * 256, 0);
    samples[0] = 65535;
    samples[1] = 128;
    samples[2] = 129;
    samples[3] = 32896;
    const Rgba out = decode_webp(normalised(png_from_samples16(256, 256, 1, samples), ImageKind::avatar));
    ASSERT_EQ(out.width, 256);
    // A single grey channel is copied into red, green and blue, with alpha 255.
    EXPECT_EQ(rgba(pixel(out, 0, 0)), (std::vector<std::uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(rgba(pixel(out, 1, 0)), (std::vector<std::uint8_t>{0, 0, 0, 255}));
    EXPECT_EQ(rgba(pixel(out, 2, 0)), (std::vector<std::uint8_t>{1, 1, 1, 255}));
    EXPECT_EQ(rgba(pixel(out, 3, 0)), (std::vector<std::uint8_t>{128, 128, 128, 255}));
}

TEST(ImageNormalise, SixteenBitResamplingKeepsPrecision) {
    // A 16-bit level between two 8-bit steps must survive reduction: rounding to 8 bits before
    // resampling would land on a neighbour.
    std::vector<std::uint16_t> samples(512 * 512, 129 * 257 - 100);  // 33053 → 129 after resampling at 16 bits
    // Reducing a flat 512 × 512 picture to 256 keeps the level 33053, which must then round as
    // (33053 + 128) / 257 = 129.
    const Rgba out = decode_webp(normalised(png_from_samples16(512, 512, 1, samples), ImageKind::avatar));
    ASSERT_EQ(out.width, 256);
    EXPECT_EQ(pixel(out, 100, 100)[0], (33053 + 128) / 257);
}

// ---- refusals -------------------------------------------------------------------------------

std::string with_png_size(std::string png, std::uint32_t width, std::uint32_t height);
std::string with_gif_size(std::string gif, std::uint16_t width, std::uint16_t height);
std::string with_jpeg_size(std::string jpeg, std::uint16_t width, std::uint16_t height);
std::string vp8x_canvas(std::uint32_t width, std::uint32_t height);

std::uint32_t crc32(std::string_view bytes) {
    // The bitwise CRC-32 that PNG stores after each chunk, computed over the chunk type and data.
    std::uint32_t crc = 0xffffffff;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1)));
    }
    return ~crc;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    // Writes big-endian, the byte order PNG uses for sizes and checksums.
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

std::string with_png_size(std::string png, std::uint32_t width, std::uint32_t height) {
    put_be32(png, 16, width);  // IHDR data starts after signature (8), length (4) and type (4)
    put_be32(png, 20, height);
    // The checksum covers IHDR's type and its 13 data bytes, 12 through 28, and sits right after
    // them at 29; without it the PNG would be refused for its checksum before its size is checked.
    put_be32(png, 29, crc32(std::string_view{png}.substr(12, 17)));
    return png;
}

std::string with_gif_size(std::string gif, std::uint16_t width, std::uint16_t height) {
    // The logical screen size follows the 6-byte signature as two little-endian 16-bit values.
    gif[6] = static_cast<char>(width & 0xff);
    gif[7] = static_cast<char>(width >> 8);
    gif[8] = static_cast<char>(height & 0xff);
    gif[9] = static_cast<char>(height >> 8);
    return gif;
}

std::string with_jpeg_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
    // Stops at i + 9 < size so every byte written, up to i + 8, lies inside the string.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        // A frame header marker is 0xFF followed by 0xC0 to 0xCF; 0xC4 is skipped, since that is
        // the Huffman table marker and not a frame header.
        if (static_cast<unsigned char>(jpeg[i]) == 0xff && (static_cast<unsigned char>(jpeg[i + 1]) & 0xf0) == 0xc0 &&
            static_cast<unsigned char>(jpeg[i + 1]) != 0xc4) {
            // After the marker come a two-byte length and a precision byte, then the height and
            // the width, each big-endian.
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xff);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xff);
            return jpeg;
        }
    }
    // Without a frame header the bytes come back unchanged.
    return jpeg;
}

// A WebP animation header naming the canvas; the frames never get read.
std::string vp8x_canvas(std::uint32_t width, std::uint32_t height) {
    std::string out = "RIFF____WEBPVP8X";
    out += std::string{"\x0a\0\0\0\x12\0\0\0", 8};  // chunk size 10, flags: alpha, animation
    // The canvas is stored as width minus 1 and height minus 1, each in three little-endian bytes.
    for (std::uint32_t v : {width - 1, height - 1})
        for (int i = 0; i < 3; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    const std::string tiny = image_fixture("webp_lossless.webp").substr(12);  // its VP8L chunk
    out += tiny;
    // The RIFF size counts everything after its own eight bytes, so it can only be filled in once
    // the whole string is built; the placeholder at offsets 4 to 7 is then overwritten.
    const auto size = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return out;
}

// The length of the chunk after the header out of range: reading on from the header fails.
std::string damaged_after_header(std::string png) {
    // IHDR's checksum ends at byte 32, so offset 33 is the length field of the next chunk.
    put_be32(png, 33, 0xffffffff);
    return png;
}

TEST(ImageNormalise, RefusesWhatItCannotRead) {
    const std::string unsupported = "Bildformat wird nicht unterstützt";
    struct Case { std::string name; std::string bytes; std::string want; };
    const std::string png = png_from_samples(2, 2, 1, {1, 2, 3, 4});
    const std::string decode = "Bild ist beschädigt oder zu groß: ";
    // Unrecognised signatures give only the unsupported message, while a recognised format that
    // fails to decode gets the decode prefix with the reason behind it.
    const Case cases[] = {
        {"empty", "", unsupported},
        {"PNG signature cut short", png.substr(0, 7), unsupported},
        {"BMP", std::string{"BM\x36\0\0\0\0\0\0\0\x36\0\0\0", 14} + std::string(40, '\0'), unsupported},
        {"TIFF", std::string{"II*\0\x08\0\0\0", 8} + std::string(40, '\0'), unsupported},
        {"text", "hello, this is no picture", unsupported},
        {"RIFF WEBP garbage", std::string{"RIFF\x20\0\0\0WEBPgarbage garbage garbage!", 32}, decode},
        // Sizes: PNG checks the side right after the header; the others check the buffer first.
        {"PNG 12000²", with_png_size(png, 12000, 12000), decode + "Image size exceeds limit"},
        {"PNG 65535²", with_png_size(png, 65535, 65535), decode + "Image size exceeds limit"},
        {"PNG 12000², damaged after the header", damaged_after_header(with_png_size(png, 12000, 12000)),
         decode + "Image size exceeds limit"},
        {"PNG 8193×10", with_png_size(png, 8193, 10), decode + "Image size exceeds limit"},
        {"GIF 12000²", with_gif_size(image_fixture("gif_interlaced.gif"), 12000, 12000), decode + "Memory limit exceeded"},
        {"GIF 65535²", with_gif_size(image_fixture("gif_interlaced.gif"), 65535, 65535), decode + "Memory limit exceeded"},
        {"GIF 9000²", with_gif_size(image_fixture("gif_interlaced.gif"), 9000, 9000), decode + "Image size exceeds limit"},
        {"GIF 8193×10", with_gif_size(image_fixture("gif_interlaced.gif"), 8193, 10), decode + "Image size exceeds limit"},
        {"JPEG 9000²", with_jpeg_size(image_fixture("jpeg_baseline.jpg"), 9000, 9000), decode + "Image size exceeds limit"},
        {"JPEG 65000²", with_jpeg_size(image_fixture("jpeg_baseline.jpg"), 65000, 65000), decode + "Memory limit exceeded"},
        {"WebP 16384²", vp8x_canvas(16384, 16384), decode + "Memory limit exceeded"},
        {"WebP 9000²", vp8x_canvas(9000, 9000), decode + "Image size exceeds limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = refusal(c.bytes);
        // Cases that give only the prefix accept any reason after it; the rest must match in full.
        if (c.want == decode) EXPECT_TRUE(got.starts_with(decode)) << got;
        else EXPECT_EQ(got, c.want);
    }
}

TEST(ImageNormalise, RefusesTruncatedAndCorruptFiles) {
    const std::string decode = "Bild ist beschädigt oder zu groß: ";
    for (const auto& c : kGoldenCases) {
        SCOPED_TRACE(c.source);
        const std::string whole = image_fixture(c.source);
        // The first half of each accepted fixture still has a valid header, so the refusal has to
        // come from decoding and not from format detection.
        const std::string got = refusal(whole.substr(0, whole.size() / 2));
        EXPECT_TRUE(got.starts_with(decode)) << got;
    }
    std::string png = png_from_samples(16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 7));
    png[png.size() - 20] ^= 0x55;  // inside the image data: its checksum no longer fits
    EXPECT_TRUE(refusal(png).starts_with(decode)) << refusal(png);
}

TEST(Lanczos3, FlatAreasStayFlatAndSamplesStayInRange) {
    // Weights sum to 1: a flat picture keeps its level at every size, at 8 and at 16 bits.
    for (std::uint32_t to : {1U, 7U, 128U, 300U}) {
        const std::vector<std::uint8_t> flat8(97 * 61 * 2, 201);
        // The view names a 97 × 61 picture of two channels whose rows are 97 × 2 samples apart;
        // the 16-bit view below is one channel, 61 × 97.
        const auto out8 = resample_lanczos3(SampleView<std::uint8_t>{flat8.data(), 97, 61, 2, 97 * 2}, to, to);
        for (auto v : out8) ASSERT_EQ(v, 201);
        const std::vector<std::uint16_t> flat16(61 * 97, 40001);
        const auto out16 = resample_lanczos3(SampleView<std::uint16_t>{flat16.data(), 61, 97, 1, 61}, to, to);
        for (auto v : out16) ASSERT_EQ(v, 40001);
    }
    // A hard edge overshoots in Lanczos; the result clamps instead of wrapping round.
    std::vector<std::uint8_t> edge(64 * 64);
    // Columns 0 to 31 are 0 and 32 to 63 are 255, so at 200 columns wide the edge lies near x = 32
    // / 64 × 200 = 100.
    for (std::size_t i = 0; i < edge.size(); ++i) edge[i] = (i % 64) < 32 ? 0 : 255;
    const auto out = resample_lanczos3(SampleView<std::uint8_t>{edge.data(), 64, 64, 1, 64}, 200, 200);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[199], 255);
    // Only the first output row is checked, and a 20-column band around the edge is left out,
    // where ringing and the slope itself fall.
    for (std::size_t x = 0; x < 200; ++x) {
        if (x < 90) {
            EXPECT_LT(out[x], 20) << x;
        }
        if (x > 110) {
            EXPECT_GT(out[x], 235) << x;
        }
    }
}

}  // namespace
}  // namespace corvane::server::files
