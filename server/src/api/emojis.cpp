#include "server/src/api/emojis.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/emojis.hpp"
#include "core/src/file_error.hpp"
#include "core/src/uploads.hpp"
#include "core/src/json/json.hpp"
#include "server/src/api/channels.hpp"
#include "server/src/api/release_async.hpp"
#include "server/src/files/image_upload.hpp"
#include "server/src/state/app_state.hpp"

// g++ 12 takes Asio's coroutine frame allocation and its sized delete, inlined together, for a
// mismatched pair; Asio frees the frame through the matching path.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::server::api::emojis {
namespace {

struct CreateEmoji {
    std::string name;  // taken as sent, like every emoji name
    core::FileId file = 0;
};
struct UpdateEmoji {
    std::string name;  // taken as sent: a name with blanks is refused, not trimmed
};

}  // namespace
}  // namespace corvane::server::api::emojis

namespace corvane::json {
namespace em = corvane::server::api::emojis;

template <>
inline constexpr auto form<em::CreateEmoji> = record<em::CreateEmoji>(
    "CreateEmoji", field("name", &em::CreateEmoji::name), field("file", &em::CreateEmoji::file));
template <>
inline constexpr auto form<em::UpdateEmoji> = record<em::UpdateEmoji>("UpdateEmoji", field("name", &em::UpdateEmoji::name));

}  // namespace corvane::json

namespace corvane::server::api::emojis {
namespace {

core::Err<ApiError> refuse(const core::CoreError& error) { return core::Err{ApiError::from_core(error)}; }

// The largest upload an emoji is made from, checked before anything is decoded.
constexpr std::uint64_t kMaxEmojiSourceBytes = 262144;

// Before any conversion: the whole rule (with a placeholder id), then the source as the caller
// may see it. The caller holds the community lock.
core::Result<void, ApiError> precheck(const core::Community& community, core::UserId user, const CreateEmoji& body) {
    if (auto rule = core::actions::create_emoji(community, user, 0, body.name, body.file); !rule) {
        return refuse(rule.error());
    }
    auto visible = core::files_visible_to(community, user);
    if (!visible) return refuse(visible.error());
    const auto& files = visible.value();
    const auto source = std::find_if(files.begin(), files.end(),
                                     [&](const core::FileMeta& f) { return f.id == body.file; });
    if (source == files.end()) return core::Err{ApiError::from_file(core::FileError::not_found(body.file))};
    if (source->get().size > kMaxEmojiSourceBytes) {
        return core::Err{ApiError::from_file(core::FileError::too_large(kMaxEmojiSourceBytes))};
    }
    return {};
}

}  // namespace

boost::asio::awaitable<Reply> create_emoji(std::shared_ptr<AppState> state, Frame frame) {
    auto read = read_json<CreateEmoji>(frame.body);
    if (!read) co_return core::Err{read.error()};
    const CreateEmoji body = std::move(read.value());
    {
        std::scoped_lock lock{state->community_mutex};
        if (auto allowed = precheck(state->community, frame.user, body); !allowed) co_return core::Err{allowed.error()};
    }
    auto made = co_await corvane::server::files::image_from_upload(state, frame.user, body.file,
                                                                   corvane::server::files::ImageKind::emoji);
    if (!made) co_return core::Err{made.error()};
    const corvane::server::files::ConvertedImage& converted = made.value();
    // Drawn after the conversion, so an emoji's id is larger than its picture's.
    const core::EmojiId id = state->draw_id();

    std::optional<ApiError> refused;
    {
        // The whole rule again: a name or a slot may have gone while the picture was converted.
        std::scoped_lock lock{state->community_mutex};
        auto event = core::actions::create_emoji(state->community, frame.user, id, body.name, converted.file.id);
        if (!event) {
            refused = ApiError::from_core(event.error());
        } else if (auto kept = corvane::server::files::keep_converted_image(*state, converted); !kept) {
            refused = kept.error();
        } else {
            state->community_dirty.store(true);
            state->commit({core::FileUploaded{frame.user, converted.file}, std::move(event.value())});
        }
    }
    if (refused) {
        // The member keeps their upload; only the unrecorded conversion goes.
        corvane::server::files::discard_converted_image(*state, converted);
        co_return core::Err{std::move(*refused)};
    }
    std::vector<core::FileId> source{body.file};
    co_await release_unused(state, frame.user, std::move(source));
    co_return channels::created_id_response(201, id);
}

Reply update_emoji(AppState& state, Frame& frame) {
    auto body = read_json<UpdateEmoji>(frame.body);
    if (!body) return core::Err{body.error()};
    std::scoped_lock lock{state.community_mutex};
    auto event = core::actions::rename_emoji(state.community, frame.user, frame.id, body->name);
    if (!event) return refuse(event.error());
    state.community_dirty.store(true);
    state.commit({std::move(event.value())});
    return Answer::no_content();
}

boost::asio::awaitable<Reply> delete_emoji(std::shared_ptr<AppState> state, Frame frame) {
    std::vector<core::FileId> picture;
    {
        std::scoped_lock lock{state->community_mutex};
        if (const auto found = state->community.emojis.find(frame.id); found != state->community.emojis.end()) {
            picture.push_back(found->second.file);
        }
    }
    {
        std::scoped_lock lock{state->community_mutex};
        auto event = core::actions::delete_emoji(state->community, frame.user, frame.id);
        if (!event) co_return refuse(event.error());
        state->community_dirty.store(true);
        state->commit({std::move(event.value())});
    }
    co_await release_unused(state, frame.user, std::move(picture));
    co_return Answer::no_content();
}

}  // namespace corvane::server::api::emojis
