#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/src/api/mod.hpp"
#include "server/src/files/storage_error.hpp"
#include "server/src/persist/io_error.hpp"

// Uploads, downloads, the file list, storage usage and deletion.
namespace corvane::server::api::files {

inline constexpr std::size_t kUploadNameMax = 255;  // characters, not bytes

// POST /files: the raw body is the file; "x-filename" its percent-encoded name.
boost::asio::awaitable<Reply> upload_file(std::shared_ptr<AppState> state, Frame frame);
// GET /files/{id}: the bytes, with headers that keep a browser from running them.
boost::asio::awaitable<Reply> download_file(std::shared_ptr<AppState> state, Frame frame);
// GET /files: the caller's manageable files with their uses, ascending by id.
Reply list_files(AppState& state, Frame& frame);
// GET /files/usage: {"used_bytes","max_storage"} for holders of MANAGE_FILES.
Reply storage_usage(AppState& state, Frame& frame);
// DELETE /files/{id}: the uploader or a holder of MANAGE_FILES; files in use may go too.
Reply delete_file(AppState& state, Frame& frame);

// The budget and answers of an upload body: the instance's current size limit, 413 past it.
RawBody upload_body();

// The stored name of an upload from its "x-filename" header (absent: empty): percent-decoded in
// one pass, invalid UTF-8 replaced, the last path segment, no control characters, at most 255
// characters, trimmed, and "file" when nothing is left.
std::string clean_file_name(std::string_view header);

// "inline" or "attachment", then the name as RFC 5987 UTF-8 with every byte but letters, digits
// and "-._~" escaped.
std::string content_disposition(std::string_view content_type, std::string_view name);

using server::files::storage_error;

}  // namespace corvane::server::api::files
