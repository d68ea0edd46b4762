#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/file_error.hpp"
#include "core/src/ids.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// The places that keep an uploaded file alive. A file with none may be deleted; the kinds also
// decide who may download a file and whether it may still be attached. Written under "type".
struct AttachmentUsage {
    static constexpr std::string_view kName = "attachment";
    ChannelId channel = 0;
    MessageId message = 0;
    bool operator==(const AttachmentUsage&) const = default;
};
struct AvatarUsage {
    static constexpr std::string_view kName = "avatar";
    UserId user = 0;
    bool operator==(const AvatarUsage&) const = default;
};
struct EmojiUsage {
    static constexpr std::string_view kName = "emoji";
    EmojiId emoji = 0;
    bool operator==(const EmojiUsage&) const = default;
};
struct ServerIconUsage {
    static constexpr std::string_view kName = "server_icon";
    bool operator==(const ServerIconUsage&) const = default;
};
struct ServerSoundUsage {
    static constexpr std::string_view kName = "server_sound";
    bool operator==(const ServerSoundUsage&) const = default;
};
using FileUsage = std::variant<AttachmentUsage, AvatarUsage, EmojiUsage, ServerIconUsage, ServerSoundUsage>;

// True when some file record already points at this content digest.
bool has_blob(const Community& community, std::string_view sha256);

// Bytes the stored contents take: shared contents count once.
std::uint64_t used_storage(const Community& community);

// The files `user` may list and use, ascending by id: all of them with MANAGE_FILES at server
// level, otherwise only their own uploads.
Result<std::vector<std::reference_wrapper<const FileMeta>>, CoreError> files_visible_to(
    const Community& community, UserId user);

// Where the file is used, in the order icon, sounds, avatars, emojis, attachment.
std::vector<FileUsage> file_usages(const Community& community, FileId file);

// Does the content type pass one entry of the allowed types: "type/*" for a family, else exact.
bool matches_type_pattern(std::string_view pattern, std::string_view content_type);

namespace actions {

// Admits a new upload against the limits of the server settings. `file` has its id, size,
// content type and digest set; the event carries it unchanged.
Result<FileUploaded, FileError> check_upload(const Community& community, UserId uploader,
                                             const FileMeta& file);

}  // namespace actions
}  // namespace corvane::core
