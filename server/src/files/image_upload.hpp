#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/src/ids.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"
#include "server/src/base/error.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/files/image_normalise.hpp"
#include "server/src/persist/io_error.hpp"

namespace corvane::server {
class AppState;
}

// An uploaded image made into a new avatar, server icon or emoji file.
namespace corvane::server::files {

// A converted image whose record is not yet committed. Its blob is already stored; the WebP
// bytes travel along so that the committing handler can store them again under the community
// lock (a concurrent collect_blobs may have taken the blob meanwhile, as no record named it).
struct ConvertedImage {
    core::FileMeta file;
    std::string webp;
};

// Finds `source` among the files `actor` may see, converts it on the blocking pool with no lock
// held and stores the result. The new record is not committed: the caller commits file_uploaded
// with it after keep_converted_image, or hands it to discard_converted_image. A store of the result
// that fails (500 "Dateiablage nicht verfügbar") has handed its blob to collect_blobs already,
// which keeps it only while some record names the same content.
// The upload limits do not apply to the converted file.
boost::asio::awaitable<core::Result<ConvertedImage, ApiError>> image_from_upload(std::shared_ptr<AppState> state,
                                                                                core::UserId actor,
                                                                                core::FileId source, ImageKind kind);

// Call with community_mutex held, right before committing file_uploaded for `image`: stores the
// blob again unless it still stands under a durable name, as the conversion's store left it
// (then a stat and a lookup, no sync). A failure answers 500 "Dateiablage nicht verfügbar"; the
// image is then not committed and goes to discard_converted_image.
core::Result<std::monostate, ApiError> keep_converted_image(const AppState& state, const ConvertedImage& image);

// Call without community_mutex for a converted image that will not be committed: its blob goes
// unless some record names the same content (converting a current avatar again gives its bytes).
void discard_converted_image(AppState& state, const ConvertedImage& image);

struct ConvertedBlob {
    std::uint64_t size = 0;
    std::string sha256;
    std::string webp;
};
struct ConversionFailure {
    bool invalid_data = false;  // the picture could not be converted; otherwise the blob store failed
    std::string text;           // the image error's German text when invalid_data
    persist::IoError io;
};

// The blocking part: reads the source blob, normalises it and stores the WebP file; `named` as for
// blobs::store.
core::Result<ConvertedBlob, ConversionFailure> convert_image_blocking(const std::filesystem::path& dir,
                                                                      const std::string& sha256, ImageKind kind,
                                                                      const blobs::Named& named = {});

}  // namespace corvane::server::files
