/*
 * Turns an uploaded PNG, JPEG, GIF or WebP into a square lossless WebP whose side depends on the
 * image kind. normalize_image picks a decoder from the leading bytes. Each decoder checks the
 * header's dimensions against the side limit and its output buffer against the allocation budget
 * before it decodes any pixels, then returns a Plane of 8- or 16-bit samples in its own layout.
 * For animated GIF and WebP only the first frame is kept. The plane is cropped to its centred
 * square, resampled with Lanczos, widened to 8-bit RGBA and encoded, and every failure becomes an
 * ImageError.
 */
#include "server/src/files/image_normalise.hpp"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "server/src/files/lanczos.hpp"

namespace corvane::server::files {
namespace {

// The shared detail texts for the two refusals. decode_png compares its refusal by view against
// these, and every format reports them the same way, so a caller sees one wording whichever
// decoder refused.
constexpr std::string_view kSizeLimit = "Image size exceeds limit";
constexpr std::string_view kMemoryLimit = "Memory limit exceeded";

// A decoded image in the decoder's own layout: 1 to 4 interleaved channels (grey, grey and
// alpha, RGB, RGBA) of 8- or 16-bit samples.
template <class T>
struct Plane {
    // Width, height and channels describe samples exactly: samples holds width × height × channels
    // values, row after row, with no padding.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<T> samples;
};
using Decoded = std::variant<Plane<std::uint8_t>, Plane<std::uint16_t>>;

// other covers any input without one of the four signatures, and normalize_image reports it as
// unsupported rather than as a decode failure.
enum class Format { png, jpeg, gif, webp, other };

// Only the leading bytes are checked; a file that matches a signature but is damaged further on
// fails later, inside its decoder.
Format recognise(std::string_view bytes) {
    if (bytes.starts_with(std::string_view{"\x89PNG\r\n\x1a\n", 8})) return Format::png;
    if (bytes.starts_with("\xff\xd8\xff")) return Format::jpeg;
    if (bytes.starts_with("GIF89a") || bytes.starts_with("GIF87a")) return Format::gif;
    // The size test comes first because substr(8, 4) throws when 8 is past the end. A 10-byte
    // "RIFF" prefix therefore falls through to other instead of throwing.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return Format::webp;
    return Format::other;
}

// The buffer check every format makes: width × height × bytes per pixel of the output layout.
std::uint64_t buffer_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    return width * height * bytes_per_pixel;  // at most 2^24 × 2^24 × 8: no overflow
}

// Only the sides are tested here; the byte total is checked separately with buffer_bytes, and each
// decoder runs both checks.
bool too_large(std::uint64_t width, std::uint64_t height) {
    return width > kImageMaxDimension || height > kImageMaxDimension;
}

// ---- PNG ----------------------------------------------------------------------------------

// libpng's allocations go through this budget, so a crafted file cannot make the decoder take
// more than the limit leaves over once the image buffer is counted.
struct PngMemory {
    // Live bytes that libpng holds through png_budget_malloc, lowered again by png_budget_free.
    std::uint64_t used = 0;
    // The whole budget applies while the header is read; png_run lowers it to whatever remains
    // once the image buffer is reserved.
    std::uint64_t limit = kImageMaxAlloc;
    // Set only when this budget refuses a request, so decode_png can report the memory limit
    // instead of libpng's generic out-of-memory text.
    bool refused = false;
};

struct PngJob {
    // The whole file; offset is how much of it png_read_memory has already handed to libpng.
    std::string_view input;
    std::size_t offset = 0;
    PngMemory memory;
    std::string message;
    Plane<std::uint8_t> narrow;
    Plane<std::uint16_t> wide;
    bool is_wide = false;
    // One pointer per output row into the samples of narrow or wide, as png_read_image expects.
    std::vector<png_bytep> rows;
    std::string_view refusal;  // a limit this code refused, reported in place of libpng's words
};

constexpr std::size_t kAllocHeader = 16;  // keeps the caller's block 16-byte aligned

// Refuses any request that would take used above limit. The first test stops a huge size from
// wrapping used + size around. Each block carries its own size in the header so that the free side
// can give it back.
png_voidp png_budget_malloc(png_structp png, png_alloc_size_t size) {
    auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
    if (size > memory->limit || memory->used + size > memory->limit) {
        memory->refused = true;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kAllocHeader));
    // A failed malloc leaves refused unset, so this case surfaces as libpng's own error message.
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    memory->used += size;
    return block + kAllocHeader;
}

// Reads the size stored kAllocHeader bytes before ptr, so every pointer freed here must come from
// png_budget_malloc.
void png_budget_free(png_structp png, png_voidp ptr) {
    if (ptr == nullptr) return;
    auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
    auto* block = static_cast<unsigned char*>(ptr) - kAllocHeader;
    png_alloc_size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    memory->used -= size;
    std::free(block);
}

// Must not return to libpng; png_longjmp jumps back to the setjmp in png_run, which then returns
// false.
void png_fail(png_structp png, png_const_charp message) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    job->message = message != nullptr ? message : "PNG error";
    png_longjmp(png, 1);
}

// libpng reports a side above its user limit as a warning before failing the header.
void png_warning_seen(png_structp png, png_const_charp message) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    // Only this wording is turned into the size refusal; every other warning is ignored and
    // decoding carries on.
    if (message != nullptr && std::strstr(message, "exceeds user limit") != nullptr) job->refusal = kSizeLimit;
}

// offset never exceeds size, so the subtraction cannot wrap. A short read raises png_error, which
// reaches png_fail and ends the decode.
void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (job->input.size() - job->offset < length) png_error(png, "unexpected end of file");
    std::memcpy(out, job->input.data() + job->offset, length);
    job->offset += length;
}

// Everything after setjmp works through `job`, so no local is live across a longjmp.
bool png_run(png_structp png, png_infop info, PngJob& job) {
    // Every later failure, whether from libpng or from the callbacks, lands back here with a
    // non-zero value, and png_run returns false.
    if (setjmp(png_jmpbuf(png))) return false;
    // The side limit applies as soon as the header is read, before any chunk that follows it.
    png_set_user_limits(png, kImageMaxDimension, kImageMaxDimension);
    png_set_read_fn(png, &job, png_read_memory);
    // Reads the signature and all chunks up to the image data. The user limits set above already
    // apply to the header read here.
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // This repeats the side check on the values libpng returned, so the size refusal does not
    // depend on libpng's warning text.
    if (too_large(width, height)) {
        job.refusal = kSizeLimit;
        return false;
    }
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, transparency chunk to alpha
    // libpng hands out 16-bit samples in big-endian order; swapping on little-endian hosts lets
    // the rows be read as native uint16_t values.
    if (png_get_bit_depth(png, info) == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    // Lets png_read_image fill Adam7-interlaced files row by row into the same full-size buffer.
    png_set_interlace_handling(png);
    // Channels and depth must be read after this call so they reflect the expansion. For example,
    // an 8-bit palette file with a transparency chunk then reports 4 channels at depth 8.
    png_read_update_info(png, info);
    const std::uint32_t channels = png_get_channels(png, info);
    const std::uint32_t depth = png_get_bit_depth(png, info);
    job.is_wide = depth == 16;
    // Example: 1000 × 1000 RGBA at 16 bits gives 1000 × 1000 × 4 × 2 = 8,000,000 bytes.
    const std::uint64_t buffer = buffer_bytes(width, height, channels * (depth / 8));
    if (buffer > kImageMaxAlloc) {
        job.refusal = kMemoryLimit;
        return false;
    }
    // From here on, libpng's own allocations share only what the image buffer leaves of the total
    // budget.
    job.memory.limit = kImageMaxAlloc - buffer;
    const std::size_t row_samples = static_cast<std::size_t>(width) * channels;
    job.rows.resize(height);
    // Generic so the same code sizes and points rows for either sample width. Rows are handed over
    // as byte pointers, so a wide row of row_samples values spans twice as many bytes.
    auto fill = [&](auto& plane) {
        plane.width = width;
        plane.height = height;
        plane.channels = channels;
        plane.samples.resize(row_samples * height);
        for (png_uint_32 y = 0; y < height; ++y)
            job.rows[y] = reinterpret_cast<png_bytep>(plane.samples.data() + y * row_samples);
    };
    if (job.is_wide) fill(job.wide); else fill(job.narrow);
    png_read_image(png, job.rows.data());
    png_read_end(png, nullptr);  // a file cut off after its image data is still a cut-off file
    return true;
}

core::Result<Decoded, ImageError> decode_png(std::string_view bytes) {
    PngJob job;
    job.input = bytes;
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &job, png_fail, png_warning_seen,
                                               &job.memory, png_budget_malloc, png_budget_free);
    if (png == nullptr) return core::Err{ImageError::decode("PNG decoder could not start")};
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return core::Err{ImageError::decode("PNG decoder could not start")};
    }
    // png and info are destroyed whether the run succeeded or not. The samples live in job, so
    // they stay valid after the destroy.
    const bool ok = png_run(png, info, job);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        // The order decides which cause is reported: an explicit refusal first, then a refusal by
        // the allocation budget, then libpng's last message.
        if (!job.refusal.empty()) return core::Err{ImageError::decode(std::string{job.refusal})};
        if (job.memory.refused) return core::Err{ImageError::decode(std::string{kMemoryLimit})};
        return core::Err{ImageError::decode(job.message)};
    }
    if (job.is_wide) return Decoded{std::move(job.wide)};
    return Decoded{std::move(job.narrow)};
}

// ---- JPEG ---------------------------------------------------------------------------------

struct JpegJob {
    // Installed as cinfo.err in decode_jpeg, so jpeg_fail and jpeg_message receive it and reach
    // the job through client_data.
    jpeg_error_mgr errors{};
    // Lives in the job because error_exit must never return to libjpeg; jpeg_fail jumps here
    // instead.
    std::jmp_buf jump{};
    std::string message;
    std::string_view refusal;
    Plane<std::uint8_t> plane;
    // Scratch row of 4 samples per pixel, used only when the file is CMYK or YCCK.
    std::vector<JSAMPLE> cmyk_row;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    auto* job = static_cast<JpegJob*>(cinfo->client_data);
    char text[JMSG_LENGTH_MAX];
    // The text is formatted before the jump, while cinfo still holds the message parameters.
    cinfo->err->format_message(cinfo, text);
    job->message = text;
    // The memory manager asks for backing store only when the budget below is used up.
    if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) job->refusal = kMemoryLimit;
    std::longjmp(job->jump, 1);
}

// A warning means corrupt or truncated data that libjpeg would paper over with grey: refused.
void jpeg_message(j_common_ptr cinfo, int level) {
    // Negative levels are warnings; higher levels are trace output and are dropped.
    if (level < 0) jpeg_fail(cinfo);
}

// Adobe's CMYK files store the inks inverted; others store them plain.
void cmyk_to_rgb(const JSAMPLE* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        // Each channel is scaled by the black level. Example (plain file): C = 55, K = 127 gives
        // ink = 200 and k = 128, so the channel is (25600 + 127) / 255 = 100.
        const unsigned k = inverted ? cmyk[3] : 255U - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned ink = inverted ? cmyk[c] : 255U - cmyk[c];
            rgb[c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
        }
    }
}

bool jpeg_run(jpeg_decompress_struct& cinfo, std::string_view bytes, JpegJob& job) {
    // A failure anywhere below lands here through jpeg_fail, and the function returns false.
    if (setjmp(job.jump)) return false;
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // YCCK is asked for as CMYK so libjpeg does the YCC step; cmyk_to_rgb then reduces either case
    // to 3 channels.
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : (cmyk ? JCS_CMYK : JCS_RGB);
    const std::uint32_t channels = grey ? 1 : 3;
    const std::uint64_t buffer = buffer_bytes(cinfo.image_width, cinfo.image_height, channels);
    if (buffer > kImageMaxAlloc) {
        job.refusal = kMemoryLimit;
        return false;
    }
    if (too_large(cinfo.image_width, cinfo.image_height)) {
        job.refusal = kSizeLimit;
        return false;
    }
    // libjpeg's working memory may use only what the output buffer leaves of the total budget.
    cinfo.mem->max_memory_to_use = static_cast<long>(kImageMaxAlloc - buffer);
    jpeg_start_decompress(&cinfo);
    job.plane.width = cinfo.output_width;
    job.plane.height = cinfo.output_height;
    job.plane.channels = channels;
    const std::size_t row = static_cast<std::size_t>(cinfo.output_width) * channels;
    job.plane.samples.resize(row * cinfo.output_height);
    if (cmyk) job.cmyk_row.resize(static_cast<std::size_t>(cinfo.output_width) * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        // output_scanline is the next row to be read, so it picks the matching row in the plane.
        // In the CMYK case the row is decoded into cmyk_row first and converted into out.
        std::uint8_t* out = job.plane.samples.data() + cinfo.output_scanline * row;
        JSAMPROW target = cmyk ? job.cmyk_row.data() : out;
        jpeg_read_scanlines(&cinfo, &target, 1);
        if (cmyk) cmyk_to_rgb(job.cmyk_row.data(), out, cinfo.output_width, cinfo.saw_Adobe_marker != 0);
    }
    // Reads up to the end marker, so corrupt or missing data after the last scanline still ends in
    // jpeg_fail.
    jpeg_finish_decompress(&cinfo);
    return true;
}

core::Result<Decoded, ImageError> decode_jpeg(std::string_view bytes) {
    JpegJob job;
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&job.errors);
    job.errors.error_exit = jpeg_fail;
    job.errors.emit_message = jpeg_message;
    // The object is created only after the error manager is installed, so a failure during
    // creation also goes through jpeg_fail.
    jpeg_create_decompress(&cinfo);
    cinfo.client_data = &job;
    const bool ok = jpeg_run(cinfo, bytes, job);
    jpeg_destroy_decompress(&cinfo);
    // A refusal takes precedence over the libjpeg message that came with it.
    if (!ok) return core::Err{ImageError::decode(job.refusal.empty() ? job.message : std::string{job.refusal})};
    return Decoded{std::move(job.plane)};
}

// ---- GIF ----------------------------------------------------------------------------------

struct GifInput {
    std::string_view bytes;
    std::size_t offset = 0;
};

// Hands out at most what is left of the input and returns the count actually given. A negative
// request is treated as zero.
int gif_read_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* input = static_cast<GifInput*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                                input->bytes.size() - input->offset);
    std::memcpy(out, input->bytes.data() + input->offset, n);
    input->offset += n;
    return static_cast<int>(n);
}

std::string gif_error(int code) {
    const char* text = GifErrorString(code);
    return text != nullptr ? text : "GIF error";
}

struct GifCloser {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

// The first frame composited onto the logical screen, which starts fully transparent.
core::Result<Decoded, ImageError> decode_gif(std::string_view bytes) {
    GifInput input{bytes};
    int code = 0;
    std::unique_ptr<GifFileType, GifCloser> gif{DGifOpen(&input, gif_read_memory, &code)};
    // When DGifOpen fails, the error code is reported through code.
    if (!gif) return core::Err{ImageError::decode(gif_error(code))};
    const auto screen_w = static_cast<std::uint32_t>(gif->SWidth);
    const auto screen_h = static_cast<std::uint32_t>(gif->SHeight);
    // The canvas is the logical screen in RGBA, so its size, not the frame's, is what must fit the
    // budget.
    if (buffer_bytes(screen_w, screen_h, 4) > kImageMaxAlloc) return core::Err{ImageError::decode(std::string{kMemoryLimit})};
    if (too_large(screen_w, screen_h)) return core::Err{ImageError::decode(std::string{kSizeLimit})};

    // The transparent index from the last graphic control block before the first image. A value of
    // -1 means no colour is treated as transparent.
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return core::Err{ImageError::decode(gif_error(gif->Error))};
        if (type == TERMINATE_RECORD_TYPE) return core::Err{ImageError::decode("GIF holds no image")};
        if (type == EXTENSION_RECORD_TYPE) {
            int ext_code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &ext_code, &ext) == GIF_ERROR)
                return core::Err{ImageError::decode(gif_error(gif->Error))};
            // Graphic control: length, flags, delay (2 bytes), transparent index.
            if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
                transparent = (ext[1] & 0x01) != 0 ? ext[4] : -1;
            // Sub-blocks are skipped until the library returns none, leaving the reader at the
            // next record.
            while (ext != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR)
                    return core::Err{ImageError::decode(gif_error(gif->Error))};
            }
            continue;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) break;
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return core::Err{ImageError::decode(gif_error(gif->Error))};
    const GifImageDesc& frame = gif->Image;
    // A local colour table overrides the global one.
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr) return core::Err{ImageError::decode("GIF frame has no colour table")};

    Plane<std::uint8_t> canvas{screen_w, screen_h, 4, {}};
    canvas.samples.assign(static_cast<std::size_t>(screen_w) * screen_h * 4, 0);
    // A frame with no area leaves the canvas fully transparent.
    if (frame.Width <= 0 || frame.Height <= 0) return Decoded{std::move(canvas)};
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    auto put_row = [&](int row) {
        const auto y = static_cast<std::int64_t>(frame.Top) + row;
        // Rows and columns that fall outside the logical screen are dropped. Those pixels stay
        // transparent, as do transparent indices and indices beyond the colour table.
        if (y >= screen_h) return;
        std::uint8_t* out = canvas.samples.data() + static_cast<std::size_t>(y) * screen_w * 4;
        for (int x = 0; x < frame.Width; ++x) {
            const auto cx = static_cast<std::int64_t>(frame.Left) + x;
            if (cx >= screen_w) break;
            const int index = line[static_cast<std::size_t>(x)];
            if (index == transparent || index >= colours->ColorCount) continue;
            const GifColorType& c = colours->Colors[index];
            std::uint8_t* px = out + static_cast<std::size_t>(cx) * 4;
            px[0] = c.Red;
            px[1] = c.Green;
            px[2] = c.Blue;
            px[3] = 255;
        }
    };
    auto read_row = [&](int row) -> bool {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return false;
        put_row(row);
        return true;
    };
    if (frame.Interlace) {
        // The four GIF interlace passes. Example for a 10-row frame: pass 0 reads rows 0 and 8,
        // pass 1 row 4, pass 2 rows 2 and 6, and pass 3 rows 1, 3, 5, 7 and 9.
        constexpr int kStart[] = {0, 4, 2, 1};
        constexpr int kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int row = kStart[pass]; row < frame.Height; row += kStep[pass])
                if (!read_row(row)) return core::Err{ImageError::decode(gif_error(gif->Error))};
    } else {
        for (int row = 0; row < frame.Height; ++row)
            if (!read_row(row)) return core::Err{ImageError::decode(gif_error(gif->Error))};
    }
    return Decoded{std::move(canvas)};
}

// ---- WebP ---------------------------------------------------------------------------------

std::string webp_status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK: return "ok";
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_SUSPENDED: return "suspended";
        case VP8_STATUS_USER_ABORT: return "user abort";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    }
    return "WebP error";
}

// Decodes one WebP bitstream (a whole file or one animation frame) into `out`.
VP8StatusCode webp_decode_into(const std::uint8_t* data, std::size_t size, bool alpha, std::uint32_t width,
                               std::uint8_t* out, std::size_t out_size) {
    // Output goes straight into the caller's buffer, with a stride that matches a tightly packed
    // plane.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return VP8_STATUS_INVALID_PARAM;
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out;
    config.output.u.RGBA.stride = static_cast<int>(width * (alpha ? 4 : 3));
    config.output.u.RGBA.size = out_size;
    const VP8StatusCode status = WebPDecode(data, size, &config);
    // Called on success and failure alike, so whatever the decoder itself allocated for this
    // output is released; the caller's buffer stays the caller's.
    WebPFreeDecBuffer(&config.output);
    return status;
}

struct DemuxCloser {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

core::Result<Decoded, ImageError> decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    const VP8StatusCode probe = WebPGetFeatures(data, bytes.size(), &features);
    if (probe != VP8_STATUS_OK) return core::Err{ImageError::decode(webp_status_text(probe))};
    const auto width = static_cast<std::uint32_t>(features.width);
    const auto height = static_cast<std::uint32_t>(features.height);
    // An animation is composited to RGBA whatever its flags say.
    const bool alpha = features.has_alpha != 0 || features.has_animation != 0;
    const std::uint32_t channels = alpha ? 4 : 3;
    const std::uint64_t buffer = buffer_bytes(width, height, channels);
    if (buffer > kImageMaxAlloc) return core::Err{ImageError::decode(std::string{kMemoryLimit})};
    if (too_large(width, height)) return core::Err{ImageError::decode(std::string{kSizeLimit})};

    Plane<std::uint8_t> plane{width, height, channels, {}};
    if (!features.has_animation) {
        plane.samples.resize(buffer);
        const VP8StatusCode status = webp_decode_into(data, bytes.size(), alpha, width, plane.samples.data(), buffer);
        if (status != VP8_STATUS_OK) return core::Err{ImageError::decode(webp_status_text(status))};
        return Decoded{std::move(plane)};
    }

    // The first frame placed on a transparent canvas; blending onto transparency is a copy.
    const WebPData whole{data, bytes.size()};
    std::unique_ptr<WebPDemuxer, DemuxCloser> demux{WebPDemux(&whole)};
    if (!demux) return core::Err{ImageError::decode("invalid WebP container")};
    WebPIterator frame;
    // Demux frame numbers start at 1, so this asks for the first frame.
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return core::Err{ImageError::decode("WebP animation has no frame")};
    const auto fw = static_cast<std::uint32_t>(frame.width);
    const auto fh = static_cast<std::uint32_t>(frame.height);
    const auto fx = static_cast<std::uint32_t>(frame.x_offset);
    const auto fy = static_cast<std::uint32_t>(frame.y_offset);
    const std::uint64_t frame_bytes = buffer_bytes(fw, fh, 4);
    const WebPData fragment = frame.fragment;
    // Everything needed later is copied out of the iterator before it is released.
    WebPDemuxReleaseIterator(&frame);
    // The frame's own RGBA buffer must fit in what the canvas leaves of the budget.
    if (frame_bytes > kImageMaxAlloc - buffer) return core::Err{ImageError::decode(std::string{kMemoryLimit})};
    std::vector<std::uint8_t> pixels(frame_bytes);
    const VP8StatusCode status = webp_decode_into(fragment.bytes, fragment.size, true, fw, pixels.data(), pixels.size());
    if (status != VP8_STATUS_OK) return core::Err{ImageError::decode(webp_status_text(status))};
    plane.samples.assign(buffer, 0);
    for (std::uint32_t y = 0; y < fh && fy + y < height; ++y) {
        // Each frame row is clipped to the canvas width. Example: canvas 100 wide, frame 40 wide
        // at x_offset 80 gives run = 20 pixels.
        const std::uint32_t run = fx < width ? std::min(fw, width - fx) : 0;
        std::copy_n(pixels.data() + static_cast<std::size_t>(y) * fw * 4, static_cast<std::size_t>(run) * 4,
                    plane.samples.data() + (static_cast<std::size_t>(fy + y) * width + fx) * 4);
    }
    return Decoded{std::move(plane)};
}

// ---- after decoding -----------------------------------------------------------------------

std::uint8_t to_8bit(std::uint8_t v) { return v; }
// Rounds to the nearest 8-bit value. For example, 65535 gives 65663 / 257 = 255, and 32896 gives
// 33024 / 257 = 128.
std::uint8_t to_8bit(std::uint16_t v) { return static_cast<std::uint8_t>((static_cast<unsigned>(v) + 128) / 257); }

// Grey and grey with alpha are copied into all three colour channels. A missing alpha channel
// becomes 255, fully opaque.
template <class T>
std::vector<std::uint8_t> to_rgba8(const std::vector<T>& samples, std::uint32_t channels) {
    const std::size_t pixels = samples.size() / channels;
    std::vector<std::uint8_t> rgba(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const T* in = samples.data() + i * channels;
        std::uint8_t* out = rgba.data() + i * 4;
        if (channels <= 2) {
            out[0] = out[1] = out[2] = to_8bit(in[0]);
            out[3] = channels == 2 ? to_8bit(in[1]) : 255;
        } else {
            out[0] = to_8bit(in[0]);
            out[1] = to_8bit(in[1]);
            out[2] = to_8bit(in[2]);
            out[3] = channels == 4 ? to_8bit(in[3]) : 255;
        }
    }
    return rgba;
}

// The centred square, odd leftovers dropped on the right and at the bottom, resampled to the
// side, then brought to 8-bit RGBA.
template <class T>
std::vector<std::uint8_t> square_rgba(const Plane<T>& plane, std::uint32_t side) {
    // Example: a 301 × 200 plane gives square = 200, left = 50 and top = 0, so 50 columns are
    // dropped on the left and 51 on the right.
    const std::uint32_t square = std::min(plane.width, plane.height);
    const std::uint32_t left = (plane.width - square) / 2;
    const std::uint32_t top = (plane.height - square) / 2;
    const std::size_t stride = static_cast<std::size_t>(plane.width) * plane.channels;
    // The view starts at the square's first sample and keeps the full row stride, so nothing is
    // copied before resampling.
    const SampleView<T> view{plane.samples.data() + top * stride + static_cast<std::size_t>(left) * plane.channels,
                             square, square, plane.channels, stride};
    return to_rgba8(resample_lanczos3(view, side, side), plane.channels);
}

std::string encoder_error_text(WebPEncodingError error) {
    switch (error) {
        case VP8_ENC_OK: return "ok";
        case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory for the bitstream";
        case VP8_ENC_ERROR_NULL_PARAMETER: return "missing parameter";
        case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "bad picture dimension";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 overflow";
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition overflow";
        case VP8_ENC_ERROR_BAD_WRITE: return "write failed";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "file too big";
        case VP8_ENC_ERROR_USER_ABORT: return "aborted";
        case VP8_ENC_ERROR_LAST: break;
    }
    return "WebP encoder error";
}

}  // namespace

// Emoji are encoded at 128 pixels a side; every other kind at 256.
std::uint32_t image_side(ImageKind kind) { return kind == ImageKind::emoji ? 128 : 256; }

// The fallback covers a value outside the three named kinds.
std::string_view image_file_name(ImageKind kind) {
    switch (kind) {
        case ImageKind::avatar: return "avatar.webp";
        case ImageKind::server_icon: return "server-icon.webp";
        case ImageKind::emoji: return "emoji.webp";
    }
    return "avatar.webp";
}

// User-facing text. For decode and encode errors the detail (a limit or a library message) is
// appended after the colon.
std::string ImageError::message() const {
    switch (kind_) {
        case Kind::unsupported: return "Bildformat wird nicht unterstützt";
        case Kind::decode: return "Bild ist beschädigt oder zu groß: " + detail_;
        case Kind::encode: return "Bild konnte nicht kodiert werden: " + detail_;
    }
    return "Bildformat wird nicht unterstützt";
}

core::Result<std::string, ImageError> encode_lossless_webp(const std::vector<std::uint8_t>& rgba, std::uint32_t side) {
    WebPConfig config;
    // Both init calls fail only when the header and the linked library do not match.
    if (!WebPConfigInit(&config)) return core::Err{ImageError::encode("encoder version mismatch")};
    config.lossless = 1;
    config.exact = 1;  // colours under fully transparent pixels are kept as they are
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return core::Err{ImageError::encode("encoder version mismatch")};
    // Lossless encoding in libwebp works on the ARGB form of the picture.
    picture.use_argb = 1;
    picture.width = static_cast<int>(side);
    picture.height = static_cast<int>(side);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    std::string failure;
    // rgba must hold side × side × 4 bytes, as square_rgba produces. A failed import is reported
    // as out of memory.
    if (!WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(side * 4))) {
        failure = encoder_error_text(VP8_ENC_ERROR_OUT_OF_MEMORY);
    } else if (!WebPEncode(&config, &picture)) {
        failure = encoder_error_text(picture.error_code);
    }
    WebPPictureFree(&picture);
    std::string out;
    // The output is copied only on success, and writer is cleared either way, so its buffer is
    // freed on both paths.
    if (failure.empty()) out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    if (!failure.empty()) return core::Err{ImageError::encode(std::move(failure))};
    return out;
}

core::Result<std::string, ImageError> normalize_image(std::string_view bytes, ImageKind kind) {
    // Starts as an error so it always holds a value. Each recognised format overwrites it, and
    // other returns early.
    core::Result<Decoded, ImageError> decoded = core::Err{ImageError::unsupported()};
    switch (recognise(bytes)) {
        case Format::png: decoded = decode_png(bytes); break;
        case Format::jpeg: decoded = decode_jpeg(bytes); break;
        case Format::gif: decoded = decode_gif(bytes); break;
        case Format::webp: decoded = decode_webp(bytes); break;
        case Format::other: return core::Err{ImageError::unsupported()};
    }
    if (!decoded) return core::Err{std::move(decoded).error()};
    const bool empty = std::visit([](const auto& plane) { return plane.width == 0 || plane.height == 0; }, decoded.value());
    // A plane with a zero side would crop to a zero square, so it is rejected before resampling.
    if (empty) return core::Err{ImageError::decode("image has no pixels")};
    const std::uint32_t side = image_side(kind);
    std::vector<std::uint8_t> rgba = std::visit([&](const auto& plane) { return square_rgba(plane, side); }, decoded.value());
    return encode_lossless_webp(rgba, side);
}

}  // namespace corvane::server::files
