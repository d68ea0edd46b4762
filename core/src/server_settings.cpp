/*
 * Validates changes to the community's name and settings and returns them as ServerUpdated events.
 * Both actions first pass require_manage_server, which checks membership and then MANAGE_SERVER at
 * server level. They then edit copies of the current name and settings, returning an error at the
 * first rejected field. Upload limits and sound files are checked by the local helpers, type
 * patterns by is_valid_type_pattern.
 */
#include "core/src/server_settings.hpp"

#include <algorithm>

#include "core/src/names.hpp"
#include "core/src/utf8.hpp"

namespace corvane::core {
namespace {

bool is_type_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool is_type_token(std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), is_type_char);
}

// Storage limits may be absent but not zero, since an absent optional never equals 0u; an empty
// allowed_types list passes.
bool valid_limits(const UploadLimits& limits) {
    if (limits.max_file_size == 0) return false;
    if (limits.max_storage == 0u || limits.max_user_storage == 0u) return false;
    return std::all_of(limits.allowed_types.begin(), limits.allowed_types.end(),
                       [](const std::string& pattern) { return is_valid_type_pattern(pattern); });
}

Result<void, CoreError> require_manage_server(const Community& community, UserId actor) {
    if (!community.members.contains(actor)) return Err{CoreError::not_member()};
    if (!community.base_permissions(actor).contains(Permissions::MANAGE_SERVER)) {
        return Err{CoreError::missing_permission(Permissions::MANAGE_SERVER)};
    }
    return {};
}

// A sound must be visible to the actor (its own upload, or any file with MANAGE_FILES), attached
// to no message, at most kMaxSoundBytes (exactly 1048576 bytes passes) and of a kSoundTypes entry
// matched exactly as written.
Result<void, CoreError> check_sound(const Community& community, UserId actor, bool manages_files,
                                    FileId file) {
    const auto found = community.files.find(file);
    // A file the actor may not see is reported exactly like a missing one.
    if (found == community.files.end() || (found->second.uploader != actor && !manages_files)) {
        return Err{CoreError::unknown_file(file)};
    }
    const FileMeta& meta = found->second;
    if (community.attachments.contains(file)) return Err{CoreError::invalid_sound()};
    if (meta.size > kMaxSoundBytes) return Err{CoreError::invalid_sound()};
    if (std::find(kSoundTypes.begin(), kSoundTypes.end(), meta.content_type) == kSoundTypes.end()) {
        return Err{CoreError::invalid_sound()};
    }
    return {};
}

}  // namespace

bool is_valid_type_pattern(std::string_view pattern) {
    const std::size_t slash = pattern.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view subtype = pattern.substr(slash + 1);
    return is_type_token(pattern.substr(0, slash)) && (subtype == "*" || is_type_token(subtype));
}

namespace actions {

Result<ServerUpdated, CoreError> update_server(const Community& community, UserId actor,
                                               const UpdateServer& change) {
    if (auto allowed = require_manage_server(community, actor); !allowed) return Err{allowed.error()};

    // Fields are applied to these copies, so a rejected field yields only the error and no partial
    // update.
    std::string name = community.name;
    ServerSettings settings = community.settings;

    if (change.name) {
        auto valid = validate_name(*change.name);
        if (!valid) return Err{valid.error()};
        name = std::move(valid.value());
    }
    if (change.description) {
        // A sent description replaces the old one even when null; its limit counts Unicode scalars
        // after trimming, and one that trims to empty leaves the description cleared.
        settings.description.reset();
        if (*change.description) {
            const std::string_view trimmed = utf8::trim(**change.description);
            if (utf8::count_scalars(trimmed) > kMaxDescriptionChars) {
                return Err{CoreError::description_too_long()};
            }
            if (!trimmed.empty()) settings.description = std::string{trimmed};
        }
    }
    if (change.icon) {
        // Null clears the icon; a set icon only has to exist, with no uploader check as sounds
        // have.
        if (*change.icon && !community.files.contains(**change.icon)) {
            return Err{CoreError::unknown_file(**change.icon)};
        }
        settings.icon = *change.icon;
    }
    if (change.join_policy) settings.join_policy = *change.join_policy;
    if (change.default_channel) {
        if (*change.default_channel && !community.channels.contains(**change.default_channel)) {
            return Err{CoreError::unknown_channel(**change.default_channel)};
        }
        settings.default_channel = *change.default_channel;
    }
    if (change.upload) {
        if (!valid_limits(*change.upload)) return Err{CoreError::invalid_upload_limits()};
        settings.upload = *change.upload;
    }
    if (change.max_emojis) settings.max_emojis = *change.max_emojis;
    if (change.sounds) {
        // Read once for the whole map rather than per file.
        const bool manages_files = community.base_permissions(actor).contains(Permissions::MANAGE_FILES);
        for (const auto& [event, file] : *change.sounds) {
            if (auto ok = check_sound(community, actor, manages_files, file); !ok) return Err{ok.error()};
        }
        // The map is replaced whole, so events left out lose their sound.
        settings.sounds = *change.sounds;
    }
    return ServerUpdated{actor, std::move(name), std::move(settings)};
}

Result<ServerUpdated, CoreError> set_server_password(const Community& community, UserId actor,
                                                     bool has_password) {
    if (auto allowed = require_manage_server(community, actor); !allowed) return Err{allowed.error()};
    ServerSettings settings = community.settings;
    settings.has_password = has_password;
    return ServerUpdated{actor, community.name, std::move(settings)};
}

}  // namespace actions
}  // namespace corvane::core
