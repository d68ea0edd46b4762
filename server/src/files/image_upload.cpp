/*
 * Turns an uploaded image file into a new, uncommitted WebP file record. image_from_upload copies
 * the source's type and digest under community_mutex, runs convert_image_blocking on the files
 * lane with no lock held, and fills a ConvertedImage from the result. The caller then either calls
 * keep_converted_image under the lock right before committing file_uploaded, or calls
 * discard_converted_image. A BlobHandover and its guard receive the digest the blocking store
 * names, so that a failed conversion hands that blob to collect_blobs.
 */
#include "server/src/files/image_upload.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/src/file_error.hpp"
#include "core/src/uploads.hpp"
#include "server/src/files/blob_handover.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/files/release.hpp"
#include "server/src/files/storage_error.hpp"
#include "server/src/net/blocking.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::files {
namespace {

constexpr std::string_view kImagePrefix = "image/";

}  // namespace

core::Result<ConvertedBlob, ConversionFailure> convert_image_blocking(const std::filesystem::path& dir,
                                                                      const std::string& sha256, ImageKind kind,
                                                                      const blobs::Named& named) {
    auto source = blobs::read(dir, sha256);
    // A source blob that cannot be read is a storage failure: invalid_data stays false and no text
    // is set.
    if (!source) return core::Err{ConversionFailure{false, {}, std::move(source).error()}};
    auto webp = normalize_image(source.value(), kind);
    // A picture that cannot be decoded or encoded is the client's fault: invalid_data is true and
    // the German message goes along, with the io field left default.
    if (!webp) return core::Err{ConversionFailure{true, webp.error().message(), {}}};
    source.value().clear();
    source.value().shrink_to_fit();  // the source may be large; only the WebP file goes on
    auto stored = blobs::store(dir, webp.value(), named);
    if (!stored) return core::Err{ConversionFailure{false, {}, std::move(stored).error()}};
    // The braced list is evaluated left to right, so the size is read before the WebP bytes are
    // moved out.
    return ConvertedBlob{webp.value().size(), std::move(stored.value()), std::move(webp.value())};
}

boost::asio::awaitable<core::Result<ConvertedImage, ApiError>> image_from_upload(std::shared_ptr<AppState> state,
                                                                                core::UserId actor,
                                                                                core::FileId source, ImageKind kind) {
    std::string content_type;
    std::string sha256;
    {
        // The lock covers only the lookup; type and digest are copied so that nothing refers into
        // the community once it is released.
        std::scoped_lock lock{state->community_mutex};
        auto visible = core::files_visible_to(state->community, actor);
        if (!visible) co_return core::Err{ApiError::from_core(visible.error())};
        const auto& files = visible.value();
        // A file the actor may not see gives the same not_found as one that does not exist.
        auto found = std::find_if(files.begin(), files.end(), [&](const core::FileMeta& f) { return f.id == source; });
        if (found == files.end()) co_return core::Err{ApiError::from_file(core::FileError::not_found(source))};
        content_type = found->get().content_type;
        sha256 = found->get().sha256;
    }
    // Only the recorded content type is checked here; the real format is decided by
    // normalize_image from the bytes themselves.
    if (!content_type.starts_with(kImagePrefix)) co_return core::Err{ApiError::from_file(core::FileError::not_an_image())};

    auto handover = std::make_shared<BlobHandover>(state);
    // The task copies the directory, digest and handover pointer because it runs on another
    // thread; its named callback passes each stored digest to the handover.
    auto convert = [dir = blobs::blob_dir(state->config.data_dir), sha256, kind, handover] {
        return convert_image_blocking(dir, sha256, kind,
                                      [&](const std::string& digest) { handover->stored(digest); });
    };
    HandoverGuard guard{handover};
    auto outcome = co_await net::run_blocking(net::Lane::files, std::move(convert));
    // Without a result the conversion may still be running, given up on at a stop: the guard
    // gives up on its blob as this frame ends.
    if (!outcome) co_return core::Err{ApiError::internal()};
    // The digest the store put under its name, if any; needed below to collect it on a failure.
    const auto named = handover->take();
    auto& converted = *outcome;
    if (!converted) {
        const auto& failure = converted.error();
        // Bad picture data answers invalid_input with the German text and is not logged as a
        // storage error.
        if (failure.invalid_data) co_return core::Err{ApiError::invalid_input(failure.text)};
        // A store that failed in its directory sync has left the converted blob under its name, and
        // no record names it yet; a failed read or write has named nothing.
        if (named) collect_blobs(*state, {*named});
        co_return core::Err{storage_error(failure.io)};
    }
    ConvertedImage image;
    // Size is the WebP file's, not the upload's; the name is fixed by kind.
    image.file.id = state->draw_id();
    image.file.uploader = actor;
    image.file.name = std::string{image_file_name(kind)};
    image.file.content_type = "image/webp";
    image.file.size = converted->size;
    image.file.sha256 = std::move(converted->sha256);
    image.file.created_ms = now_ms();
    image.webp = std::move(converted->webp);
    co_return image;
}

core::Result<std::monostate, ApiError> keep_converted_image(const AppState& state, const ConvertedImage& image) {
    // Storing the same bytes again is how a blob taken meanwhile by collect_blobs comes back
    // before the record names it.
    auto stored = blobs::store(blobs::blob_dir(state.config.data_dir), image.webp);
    if (!stored) return core::Err{storage_error(stored.error())};
    return std::monostate{};
}

void discard_converted_image(AppState& state, const ConvertedImage& image) {
    // collect_blobs takes community_mutex itself and keeps the blob if any record names the same
    // digest.
    collect_blobs(state, {image.file.sha256});
}

}  // namespace corvane::server::files
