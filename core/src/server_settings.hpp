#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/records.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// A field that a request may leave out (keep), send as null (clear) or set.
template <class T>
using Clearable = std::optional<std::optional<T>>;

// A partial change of the community's name and settings; every absent field keeps its value.
// The password flag is not here: only the password operation switches it.
struct UpdateServer {
    std::optional<std::string> name;
    Clearable<std::string> description;
    Clearable<FileId> icon;
    std::optional<JoinPolicy> join_policy;
    Clearable<ChannelId> default_channel;
    std::optional<UploadLimits> upload;  // replaces all four limits at once
    std::optional<std::uint32_t> max_emojis;
    std::optional<std::map<SoundEvent, FileId>> sounds;  // replaces the map; empty clears it

    bool operator==(const UpdateServer&) const = default;
};

inline constexpr std::size_t kMaxDescriptionChars = 500;

// What a server sound may be: small audio that clients can play as it is.
inline constexpr std::uint64_t kMaxSoundBytes = 1048576;
inline constexpr std::array<std::string_view, 10> kSoundTypes = {
    "audio/mpeg", "audio/ogg", "audio/opus", "audio/wav",  "audio/x-wav",
    "audio/flac", "audio/x-flac", "audio/aac", "audio/m4a", "audio/mp4",
};

// "type/subtype" or "type/*" with types of letters, digits, '+', '-' and '.'.
bool is_valid_type_pattern(std::string_view pattern);

namespace actions {

Result<ServerUpdated, CoreError> update_server(const Community& community, UserId actor,
                                               const UpdateServer& change);

// Only records whether a password exists; the hash itself is kept beside the community.
Result<ServerUpdated, CoreError> set_server_password(const Community& community, UserId actor,
                                                     bool has_password);

}  // namespace actions
}  // namespace corvane::core
