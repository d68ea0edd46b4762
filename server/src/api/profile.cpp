/*
 * Updates a member's own profile in three steps. The JSON body is read first. When its avatar
 * names a file, the caller's membership and ownership of that image are checked under the
 * community lock, and the image is converted with the lock released. The lock is then taken again
 * to build and commit the new profile. Because the community can change during the conversion,
 * commit_profile looks the member up again. On success the files the update stopped using are
 * released after the lock is dropped; on refusal only the fresh conversion is discarded.
 */
#include "server/src/api/profile.hpp"

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/events.hpp"
#include "core/src/file_error.hpp"
#include "core/src/forms/settings_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/server_settings.hpp"
#include "core/src/utf8.hpp"
#include "server/src/files/image_upload.hpp"
#include "server/src/files/release.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api::account {
namespace {

struct UpdateProfile {
    std::optional<std::string> display_name;  // absent and null both keep
    std::optional<std::string> about;
    core::Clearable<core::FileId> avatar;  // absent keeps, null removes, a number converts that file
};

// Both an absent avatar and a null one are written as null, so writing does not keep the
// difference between keep and remove.
void write_clearable_file_id(json::Writer& w, const core::Clearable<core::FileId>& value) {
    if (value && *value) {
        w.number(**value);
    } else {
        w.null();
    }
}

}  // namespace
}  // namespace corvane::server::api::account

namespace corvane::json {
using corvane::server::api::account::UpdateProfile;

// The avatar field reads through de_nullable_file_id and writes through the helper above.
// or_default lets a body leave avatar out, and its default state is what the handler reads as
// keep.
template <>
inline constexpr auto form<UpdateProfile> = record<UpdateProfile>(
    "UpdateProfile", field("display_name", &UpdateProfile::display_name),
    field("about", &UpdateProfile::about),
    field("avatar", &UpdateProfile::avatar,
          with(corvane::server::api::account::write_clearable_file_id, corvane::core::de_nullable_file_id))
        .or_default());
}  // namespace corvane::json

namespace corvane::server::api::account {
namespace {

// The check is a case-sensitive prefix test: "image/png" passes, while "image" or "Image/png" does
// not.
constexpr std::string_view kImagePrefix = "image/";

// Steps under the community lock: the new profile from the current one, the converted avatar's
// blob made sure of, and the commit. Returns the files the update stops using.
core::Result<std::vector<core::FileId>, ApiError> commit_profile(AppState& state, core::UserId caller,
                                                                 const UpdateProfile& body,
                                                                 const std::optional<server::files::ConvertedImage>& converted,
                                                                 std::optional<core::FileId> source) {
    // The member is looked up again here because the lock was free while the avatar was converted.
    auto member = state.community.members.find(caller);
    if (member == state.community.members.end()) return core::Err{ApiError::from_core(core::CoreError::not_member())};
    const core::Profile& current = member->second.profile;
    // Only the display name refuses control characters; the about text passes false.
    auto display_name = decide_profile_text(body.display_name, current.display_name, kDisplayNameMaxChars, true,
                                            core::ProfileError::invalid_display_name);
    if (!display_name) return core::Err{ApiError::from_core(display_name.error())};
    auto about = decide_profile_text(body.about, current.about, kAboutMaxChars, false, core::ProfileError::about_too_long);
    if (!about) return core::Err{ApiError::from_core(about.error())};

    // Starting from a copy of the current profile keeps every field this request does not set.
    core::Profile next = current;
    next.display_name = std::move(display_name.value());
    next.about = std::move(about.value());
    // A non-null avatar always leads to a conversion or to an earlier refusal. So when nothing was
    // converted, a present body.avatar can only be an explicit null, which removes the avatar.
    if (converted) {
        next.avatar = converted->file.id;
    } else if (body.avatar) {
        next.avatar = std::nullopt;
    }
    // On success the source upload is always listed, since its content now lives in the converted
    // record.
    std::vector<core::FileId> released;
    if (source) released.push_back(*source);
    if (current.avatar) released.push_back(*current.avatar);  // release passes over one still in use

    std::vector<core::Event> events;
    // FileUploaded is queued before ProfileUpdated, so within one commit the file record comes
    // before the profile that names it.
    if (converted) {
        // A concurrent collect_blobs may have removed the unrecorded blob since the conversion.
        auto kept = server::files::keep_converted_image(state, *converted);
        if (!kept) return core::Err{kept.error()};
        events.push_back(core::FileUploaded{caller, converted->file});
    }
    events.push_back(core::ProfileUpdated{caller, std::move(next)});
    state.community_dirty = true;
    state.commit(std::move(events));
    return released;
}

}  // namespace

core::Result<std::optional<std::string>, core::CoreError> decide_profile_text(
    const std::optional<std::string>& requested, const std::optional<std::string>& current, std::size_t max_chars,
    bool refuse_controls, core::ProfileError error) {
    const std::string_view text = requested ? *requested : current ? *current : std::string_view{};
    const std::string_view trimmed = core::utf8::trim(text);
    // The requested value wins even when it is empty. With requested "" the text trims to empty
    // and the field is cleared. With requested absent and current "  Ann ", the result is "Ann".
    if (trimmed.empty()) return std::optional<std::string>{};
    // Fewer bytes than the limit plus one cannot hold more characters than the limit.
    if (trimmed.size() > max_chars && core::utf8::count_scalars(trimmed) > max_chars)
        return core::Err{core::CoreError::invalid_profile(error)};
    // Counting happens after trimming. With a limit of 32, a name of 20 two-byte characters is 40
    // bytes but only 20 scalars, so it passes.
    if (refuse_controls && !core::utf8::all_of(trimmed, [](char32_t c) { return !core::utf8::is_control(c); }))
        return core::Err{core::CoreError::invalid_profile(error)};
    return std::optional<std::string>{std::string{trimmed}};
}

boost::asio::awaitable<Reply> update_profile(std::shared_ptr<AppState> state, Frame frame) {
    // The body is read before any lock or conversion, so a malformed request costs no other work.
    auto read = read_json<UpdateProfile>(frame.body);
    if (!read) co_return core::Err{read.error()};
    const UpdateProfile body = std::move(read.value());
    const core::UserId caller = frame.user;

    std::optional<core::FileId> source;
    // source is set only for a present, non-null avatar.
    if (body.avatar && *body.avatar) source = **body.avatar;
    std::optional<server::files::ConvertedImage> converted;
    if (source) {
        {
            // Only one's own image uploads can become one's avatar, MANAGE_FILES or not.
            std::scoped_lock lock{state->community_mutex};
            const auto& community = state->community;
            // These refusals use the file error forms, unlike the core error form that
            // commit_profile uses for the same membership check.
            if (!community.members.contains(caller)) {
                co_return core::Err{ApiError::from_file(core::FileError::core(core::CoreError::not_member()))};
            }
            auto file = community.files.find(*source);
            // Another member's upload gets the same not_found answer as a missing file.
            if (file == community.files.end() || file->second.uploader != caller) {
                co_return core::Err{ApiError::from_file(core::FileError::not_found(*source))};
            }
            if (!file->second.content_type.starts_with(kImagePrefix)) {
                co_return core::Err{ApiError::from_file(core::FileError::not_an_image())};
            }
        }
        // The lock's scope closed just before this await, so the mutex is not held across the
        // suspension.
        auto made = co_await server::files::image_from_upload(state, caller, *source, server::files::ImageKind::avatar);
        if (!made) co_return core::Err{made.error()};
        converted = std::move(made.value());
    }

    // The result needs an initial value because it is assigned inside the lock's scope and read
    // after it.
    core::Result<std::vector<core::FileId>, ApiError> committed = std::vector<core::FileId>{};
    {
        std::scoped_lock lock{state->community_mutex};
        committed = commit_profile(*state, caller, body, converted, source);
    }
    // A refusal can come from the profile checks or from keeping the converted blob.
    if (!committed) {
        // A refused update leaves the member's files as they were; only the unrecorded
        // conversion goes, unless another record holds the same content.
        if (converted) server::files::discard_converted_image(*state, *converted);
        co_return core::Err{committed.error()};
    }
    // The list holds the source and the former avatar. It is released only after the commit, with
    // no lock held.
    server::files::release_files(*state, caller, committed.value());
    co_return Answer::no_content();
}

}  // namespace corvane::server::api::account
