#include "server/src/api/files.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/src/forms/file_json.hpp"
#include "core/src/permissions.hpp"
#include "core/src/uploads.hpp"
#include "core/src/utf8.hpp"
#include "server/src/api/blocking.hpp"
#include "server/src/base/log.hpp"
#include "server/src/files/blob_handover.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/files/content_type.hpp"
#include "server/src/files/release.hpp"
#include "server/src/state/app_state.hpp"

// g++ 12 takes Asio's frame allocation and the frame's sized operator delete, inlined together,
// for a mismatched pair; Asio frees the frame through the matching path.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Closures handed to run_blocking are named locals, never temporaries inside the co_await (g++ 12
// copies such a temporary bytewise into the coroutine frame).

namespace corvane::server::api::files {
namespace {

using core::Permissions;
using server::files::kLogTarget;

ApiError file_error(const core::FileError& error) { return ApiError::from_file(error); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass: a decoded "%25" stays a percent sign and is never decoded again.
std::string percent_decode_once(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size();) {
        if (k + 3 <= text.size() && text[k] == '%' && hex_digit(text[k + 1]) >= 0 && hex_digit(text[k + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[k + 1]) * 16 + hex_digit(text[k + 2]));
            k += 3;
        } else {
            out += text[k];
            k += 1;
        }
    }
    return out;
}

// Bytes an invalid sequence covers: its lead byte and the continuation bytes that still fit it,
// so that each broken sequence becomes one U+FFFD.
std::size_t invalid_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char b0 = p[0];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 1;
    }
    std::size_t k = 1;
    while (k < need && p + k < end && p[k] >= lo && p[k] <= hi) {
        ++k;
        lo = 0x80;
        hi = 0xbf;
    }
    return k;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        if (*p < 0x80) {
            out += static_cast<char>(*p++);
            continue;
        }
        if (const std::size_t length = core::utf8::sequence_length(p, end); length > 0) {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            out += "\xEF\xBF\xBD";
            p += invalid_length(p, end);
        }
    }
    return out;
}

bool is_header_value(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b == 0x7f)) return false;
    }
    return true;
}

bool shows_inline(std::string_view content_type) {
    if (content_type == "image/svg+xml") return false;  // scripts run inside an SVG
    return content_type.starts_with("image/") || content_type.starts_with("audio/") ||
           content_type.starts_with("video/");
}

void write_usage(json::Writer& w, const core::FileUsage& usage) {
    w.begin_object();
    std::visit(
        [&](const auto& use) {
            using Use = std::decay_t<decltype(use)>;
            w.key("type");
            w.string(Use::kName);
            if constexpr (std::is_same_v<Use, core::AttachmentUsage>) {
                w.key("channel");
                w.number(use.channel);
                w.key("message");
                w.number(use.message);
            } else if constexpr (std::is_same_v<Use, core::AvatarUsage>) {
                w.key("user");
                w.number(use.user);
            } else if constexpr (std::is_same_v<Use, core::EmojiUsage>) {
                w.key("emoji");
                w.number(use.emoji);
            }
        },
        usage);
    w.end_object();
}

void write_entry(json::Writer& w, const core::FileMeta& file, const std::vector<core::FileUsage>& usages) {
    w.begin_object();
    json::form<core::FileMeta>.write_members(w, file);  // the file record as stored, then its uses
    w.key("usages");
    w.begin_array();
    for (const auto& usage : usages) write_usage(w, usage);
    w.end_array();
    w.end_object();
}

// Stores again on the lane, after the first, for a blob found gone or not yet durable under the
// community lock, before the last resort of storing under that lock: each such find takes a
// clean-up of the same content right between a store and the lock.
constexpr int kStoreTries = 3;

// The upload's store on the files lane. Until a record names it, the stored blob is this request's
// to collect; given up on at a stop while the store runs, the request answers at once and leaves
// that duty to the hand-over.
boost::asio::awaitable<core::Result<core::Result<std::string, persist::IoError>, ApiError>> store_blob(
    std::shared_ptr<AppState> state, std::filesystem::path dir, std::shared_ptr<const std::string> bytes) {
    auto handover = std::make_shared<server::files::BlobHandover>(state);
    auto store = [dir, bytes, state, handover] {
        return blobs::store(dir, *bytes, [&](const std::string& digest) {
            if (state->upload_stored_probe) state->upload_stored_probe();
            handover->stored(digest);
        });
    };
    server::files::HandoverGuard guard{handover};
    auto stored = co_await run_blocking(net::Lane::files, std::move(store));
    if (stored) handover->take();
    co_return stored;
}

}  // namespace

std::string clean_file_name(std::string_view header) {
    const std::string decoded = replace_invalid_utf8(percent_decode_once(header));
    std::string_view last = decoded;
    if (const auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    std::string kept;
    kept.reserve(last.size());
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < last.size() && characters < kUploadNameMax;) {
        const auto d = core::utf8::decode(last, pos);
        if (!core::utf8::is_control(d.scalar)) {
            kept.append(last.substr(pos, d.length));
            ++characters;
        }
        pos += d.length;
    }
    const std::string_view trimmed = core::utf8::trim(kept);
    return trimmed.empty() ? std::string{"file"} : std::string{trimmed};
}

std::string content_disposition(std::string_view content_type, std::string_view name) {
    std::string encoded;
    encoded.reserve(name.size() * 3);
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            encoded += c;
        } else {
            fmt::format_to(std::back_inserter(encoded), "%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return fmt::format("{}; filename*=UTF-8''{}", shows_inline(content_type) ? "inline" : "attachment", encoded);
}

RawBody upload_body() {
    RawBody body;
    body.limit = [](AppState& state) {
        std::scoped_lock lock{state.community_mutex};
        return state.community.settings.upload.max_file_size;
    };
    body.too_large = [](std::uint64_t limit) { return file_error(core::FileError::too_large(limit)); };
    body.failed = [](std::string_view failure) {
        return ApiError::invalid_input(fmt::format("Upload abgebrochen: {}", failure));
    };
    return body;
}

boost::asio::awaitable<Reply> upload_file(std::shared_ptr<AppState> state, Frame frame) {
    // The frame has checked the sign-in, then read the body against the instance's size limit.
    if (frame.body.empty()) co_return core::Err{ApiError::invalid_input("leere Datei")};
    const core::FileId id = state->draw_id();  // spent from here on, whatever follows

    core::FileMeta file;
    file.id = id;
    file.uploader = frame.user;
    file.name = clean_file_name(frame.headers.find("x-filename").value_or(""));
    file.content_type = std::string{server::files::detect_content_type(frame.body)};
    file.size = frame.body.size();
    file.sha256 = blobs::sha256_hex(frame.body);
    file.created_ms = now_ms();

    {
        std::scoped_lock lock{state->community_mutex};
        auto checked = core::actions::check_upload(state->community, frame.user, file);
        if (!checked) co_return core::Err{file_error(checked.error())};
    }

    auto bytes = std::make_shared<const std::string>(std::move(frame.body));
    const auto dir = blobs::blob_dir(state->config.data_dir);

    // Each try stores the blob on the files lane with no lock held, then judges it under the
    // community lock. A clean-up in between may have deleted the blob (no record named it yet), and
    // another store may have put it back and still be in its sync. Under the community lock no
    // clean-up can delete it, so the record is committed there once its blob stands under a durable
    // name. That lock never waits for a directory sync: otherwise the next try stores again on the
    // lane with the lock released; only the last resort stores under it. Tries that end without a
    // record collect the blob, unless a record names the same content: a store that failed in its
    // directory sync has left it under its name, the first store as much as a later one.
    ApiError refusal;
    for (int tries = 0;; ++tries) {
        auto stored = co_await store_blob(state, dir, bytes);
        if (!stored) co_return core::Err{stored.error()};  // given up: the hand-over has the blob
        if (!stored.value()) {
            refusal = storage_error(stored.value().error());
            break;
        }
        {
            std::scoped_lock lock{state->community_mutex};
            auto checked = core::actions::check_upload(state->community, frame.user, file);
            if (!checked) {
                refusal = file_error(checked.error());
                break;
            }
            bool kept = blobs::is_durable(dir, file.sha256);
            if (!kept && tries == kStoreTries) {
                auto last = blobs::store(dir, *bytes);
                if (!last) {
                    refusal = storage_error(last.error());
                    break;
                }
                kept = true;
            }
            if (kept) {
                state->community_dirty = true;
                state->commit({std::move(checked.value())});
                std::string body = fmt::format(R"({{"id":{}}})", id);
                co_return Answer::json(std::move(body), 201);
            }
        }
    }
    server::files::collect_blobs(*state, {file.sha256});
    co_return core::Err{std::move(refusal)};
}

boost::asio::awaitable<Reply> download_file(std::shared_ptr<AppState> state, Frame frame) {
    std::string name;
    std::string content_type;
    std::string digest;
    {
        std::scoped_lock lock{state->community_mutex};
        const core::Community& community = state->community;
        const auto usages = core::file_usages(community, frame.id);
        const auto record = community.files.find(frame.id);
        // A non-member learns nothing either, not even about their own earlier uploads.
        if (record == community.files.end() || !community.members.contains(frame.user)) {
            co_return core::Err{file_error(core::FileError::not_found(frame.id))};
        }
        const core::FileMeta& file = record->second;
        bool allowed = file.uploader == frame.user ||
                       community.base_permissions(frame.user).contains(Permissions::MANAGE_FILES);
        for (const auto& usage : usages) {
            if (allowed) break;
            if (const auto* attached = std::get_if<core::AttachmentUsage>(&usage)) {
                allowed = community.channel_permissions(frame.user, attached->channel)
                              .contains(Permissions::VIEW_CHANNEL | Permissions::READ_HISTORY);
            } else {
                allowed = true;  // avatars, emojis, the icon and sounds are shown to every member
            }
        }
        if (!allowed) co_return core::Err{file_error(core::FileError::not_found(frame.id))};
        name = file.name;
        content_type = file.content_type;
        digest = file.sha256;
    }

    auto read = [dir = blobs::blob_dir(state->config.data_dir), digest] { return blobs::read(dir, digest); };
    auto content = co_await run_blocking(net::Lane::files, std::move(read));
    if (!content) co_return core::Err{content.error()};
    if (!content.value()) co_return core::Err{storage_error(content.value().error())};

    Answer answer;
    answer.status = 200;
    answer.content_type = is_header_value(content_type) ? content_type : "application/octet-stream";
    answer.body = std::move(content.value().value());
    answer.headers = {
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", "default-src 'none'; sandbox"},
        {"Cache-Control", "private, max-age=31536000, immutable"},
        {"Content-Disposition", content_disposition(content_type, name)},
    };
    co_return answer;
}

Reply list_files(AppState& state, Frame& frame) {
    std::vector<std::pair<core::FileMeta, std::vector<core::FileUsage>>> entries;
    {
        std::scoped_lock lock{state.community_mutex};
        auto visible = core::files_visible_to(state.community, frame.user);
        if (!visible) return core::Err{ApiError::from_core(visible.error())};
        entries.reserve(visible.value().size());
        for (const core::FileMeta& file : visible.value()) {
            entries.emplace_back(file, core::file_usages(state.community, file.id));
        }
    }
    std::string body;
    json::Writer w{body};
    w.begin_array();
    for (const auto& [file, usages] : entries) write_entry(w, file, usages);
    w.end_array();
    return Answer::json(std::move(body));
}

Reply storage_usage(AppState& state, Frame& frame) {
    std::uint64_t used = 0;
    std::optional<std::uint64_t> max_storage;
    {
        std::scoped_lock lock{state.community_mutex};
        const auto rights = state.community.base_permissions(frame.user);
        if (!rights.contains(Permissions::MANAGE_FILES)) {
            return core::Err{ApiError::from_core(core::CoreError::missing_permission(Permissions::MANAGE_FILES))};
        }
        used = core::used_storage(state.community);
        max_storage = state.community.settings.upload.max_storage;
    }
    std::string body;
    json::Writer w{body};
    w.begin_object();
    w.key("used_bytes");
    w.number(used);
    w.key("max_storage");
    if (max_storage) {
        w.number(*max_storage);
    } else {
        w.null();
    }
    w.end_object();
    return Answer::json(std::move(body));
}

Reply delete_file(AppState& state, Frame& frame) {
    std::string digest;
    {
        std::scoped_lock lock{state.community_mutex};
        core::Community& community = state.community;
        if (!community.members.contains(frame.user)) {
            return core::Err{file_error(core::FileError::core(core::CoreError::not_member()))};
        }
        const auto record = community.files.find(frame.id);
        if (record == community.files.end() ||
            (record->second.uploader != frame.user &&
             !community.base_permissions(frame.user).contains(Permissions::MANAGE_FILES))) {
            return core::Err{file_error(core::FileError::not_found(frame.id))};
        }
        digest = record->second.sha256;
        state.community_dirty = true;
        state.commit({core::FileDeleted{frame.user, frame.id, record->second.uploader}});
    }
    server::files::collect_blobs(state, {digest});
    return Answer::no_content();
}

}  // namespace corvane::server::api::files
