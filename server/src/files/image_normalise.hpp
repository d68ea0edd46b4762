#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.hpp"

namespace corvane::server::files {

// What a converted image is for; its value is the byte stored for it.
enum class ImageKind : std::uint8_t {
    avatar = 0,
    server_icon = 1,
    emoji = 2,
};

// The side of the square a kind is made into, in pixels.
std::uint32_t image_side(ImageKind kind);
// The file name of a converted image of this kind.
std::string_view image_file_name(ImageKind kind);

// The largest accepted width and height of a decoded image.
constexpr std::uint32_t kImageMaxDimension = 8192;
// The largest accepted decoded buffer; what it leaves over caps the decoder's own memory.
// Only the fuzzing build lowers it, so that a file asking for more than it shows at once.
#ifndef CORVANE_IMAGE_MAX_ALLOC
#define CORVANE_IMAGE_MAX_ALLOC 536870912
#endif
constexpr std::uint64_t kImageMaxAlloc = CORVANE_IMAGE_MAX_ALLOC;

class ImageError {
public:
    enum class Kind : std::uint8_t { unsupported = 0, decode = 1, encode = 2 };

    static ImageError unsupported() { return ImageError{Kind::unsupported, {}}; }
    static ImageError decode(std::string detail) { return ImageError{Kind::decode, std::move(detail)}; }
    static ImageError encode(std::string detail) { return ImageError{Kind::encode, std::move(detail)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // The German text a client reads.
    std::string message() const;

private:
    ImageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// Turns an uploaded PNG, JPEG, GIF or WebP file into a square lossless WebP file of the kind's
// side: the format is told from the leading bytes alone, decoding stays within the size and
// memory limits, the centred square is resampled and written as 8-bit RGBA with exact colours.
// Pure and thread-safe: callers run it on the blocking pool.
core::Result<std::string, ImageError> normalize_image(std::string_view bytes, ImageKind kind);

// Writes side × side RGBA pixels as a lossless WebP file with exact colours: one VP8L chunk,
// no extended header, no metadata.
core::Result<std::string, ImageError> encode_lossless_webp(const std::vector<std::uint8_t>& rgba, std::uint32_t side);

}  // namespace corvane::server::files
