/*
 * Computes storage totals, file visibility and file usages over a community's file records, and
 * admits new uploads against the server's upload limits. Stored contents are identified by their
 * sha256 digest, and distinct_size counts each digest once, so records that share contents cost
 * their bytes once; totals saturate at the uint64 maximum instead of wrapping. check_upload runs
 * its checks in a fixed order (membership, file size, content type, instance storage, per-user
 * storage) and returns the first failure. used_storage and has_blob feed the instance check, and
 * distinct_size with an uploader predicate feeds the per-user one.
 */
#include "core/src/uploads.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

namespace corvane::core {
namespace {

// Clamps instead of wrapping when b exceeds the headroom kMax - a, so an oversized total still
// compares as over any cap; e.g. a = kMax - 5, b = 10 gives kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return b > kMax - a ? kMax : a + b;
}

// Sums sizes over the records `take` selects, each content digest once (the first record in id
// order stands for all records of its digest).
template <class Pred>
std::uint64_t distinct_size(const Community& community, Pred take) {
    std::set<std::string_view> seen;
    std::uint64_t total = 0;
    for (const auto& [id, meta] : community.files) {
        // The predicate is tested before the digest is marked seen, so a record `take` rejects
        // never hides a later selected record that has the same digest.
        if (take(meta) && seen.insert(meta.sha256).second) total = saturating_add(total, meta.size);
    }
    return total;
}

}  // namespace

// Any record with the digest counts, whoever uploaded it; this is a linear scan over all records.
bool has_blob(const Community& community, std::string_view sha256) {
    return std::any_of(community.files.begin(), community.files.end(),
                       [&](const auto& entry) { return entry.second.sha256 == sha256; });
}

std::uint64_t used_storage(const Community& community) {
    // Example: records 1 and 2 share one 100-byte digest, and record 3 holds 50 bytes of other
    // contents; the total is 150.
    return distinct_size(community, [](const FileMeta&) { return true; });
}

Result<std::vector<std::reference_wrapper<const FileMeta>>, CoreError> files_visible_to(
    const Community& community, UserId user) {
    // Non-members are refused before any permission is read.
    if (!community.members.contains(user)) return Err{CoreError::not_member()};
    // Only server-level base permissions are consulted, so channel or category grants never widen
    // the list.
    const bool all = community.base_permissions(user).contains(Permissions::MANAGE_FILES);
    std::vector<std::reference_wrapper<const FileMeta>> visible;
    for (const auto& [id, meta] : community.files) {
        // The result refers into community.files and is valid only while those records stay in
        // place.
        if (all || meta.uploader == user) visible.emplace_back(meta);
    }
    return visible;
}

std::vector<FileUsage> file_usages(const Community& community, FileId file) {
    std::vector<FileUsage> usages;
    const ServerSettings& settings = community.settings;
    // A file can be reported several times: once per sound slot, member avatar or emoji that holds
    // it, plus the icon.
    if (settings.icon == file) usages.emplace_back(ServerIconUsage{});
    for (const auto& [event, sound] : settings.sounds) {
        if (sound == file) usages.emplace_back(ServerSoundUsage{});
    }
    for (const auto& [user, member] : community.members) {
        if (member.profile.avatar == file) usages.emplace_back(AvatarUsage{user});
    }
    for (const auto& [id, emoji] : community.emojis) {
        if (emoji.file == file) usages.emplace_back(EmojiUsage{id});
    }
    // attachments is keyed by file id, so at most one attachment usage is reported.
    if (const auto attached = community.attachments.find(file); attached != community.attachments.end()) {
        usages.emplace_back(AttachmentUsage{attached->second.channel, attached->second.message});
    }
    return usages;
}

bool matches_type_pattern(std::string_view pattern, std::string_view content_type) {
    if (pattern.size() >= 2 && pattern.ends_with("/*")) {
        const std::size_t slash = content_type.find('/');
        return slash != std::string_view::npos &&
               content_type.substr(0, slash) == pattern.substr(0, pattern.size() - 2);
    }
    // Every other pattern, including a bare "*", must equal the content type exactly.
    return pattern == content_type;
}

namespace actions {

Result<FileUploaded, FileError> check_upload(const Community& community, UserId uploader,
                                             const FileMeta& file) {
    if (!community.members.contains(uploader)) return Err{FileError::core(CoreError::not_member())};
    const UploadLimits& limits = community.settings.upload;
    // A size equal to max_file_size passes; only a strictly larger one is refused.
    if (file.size > limits.max_file_size) return Err{FileError::too_large(limits.max_file_size)};
    // An empty allowed_types list admits every content type.
    if (!limits.allowed_types.empty()) {
        const bool allowed = std::any_of(
            limits.allowed_types.begin(), limits.allowed_types.end(),
            [&](const std::string& pattern) { return matches_type_pattern(pattern, file.content_type); });
        if (!allowed) return Err{FileError::type_not_allowed(file.content_type)};
    }
    // Contents are stored once per digest, so a re-upload of stored contents costs the instance
    // nothing; the uploader's own quota counts every digest they hold, whoever else holds it too.
    if (limits.max_storage) {
        const std::uint64_t used = used_storage(community);
        // Example: cap 1000, used 950, a 100-byte file whose digest is new gives 1050 and is
        // refused; the same file whose digest is already stored leaves 950 and passes.
        const std::uint64_t total = has_blob(community, file.sha256) ? used : saturating_add(used, file.size);
        if (total > *limits.max_storage) return Err{FileError::storage_full()};
    }
    if (limits.max_user_storage) {
        const auto own = [&](const FileMeta& meta) { return meta.uploader == uploader; };
        // Only the uploader's own records count here, so a digest held only by other members still
        // adds its size to this uploader's total.
        const bool already_own = std::any_of(community.files.begin(), community.files.end(), [&](const auto& e) {
            return own(e.second) && e.second.sha256 == file.sha256;
        });
        std::uint64_t total = distinct_size(community, own);
        if (!already_own) total = saturating_add(total, file.size);
        // Both storage checks use strict greater-than, so a total exactly at the cap passes.
        if (total > *limits.max_user_storage) return Err{FileError::user_storage_full()};
    }
    return FileUploaded{uploader, file};
}

}  // namespace actions
}  // namespace corvane::core
