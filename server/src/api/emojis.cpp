#include "server/src/api/emojis.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/emojis.hpp"
#include "core/src/json/json.hpp"
#include "server/src/api/release_async.hpp"
#include "server/src/state.hpp"

// g++ 12 takes Asio's coroutine frame allocation and its sized delete, inlined together, for a
// mismatched pair; Asio frees the frame through the matching path.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::server::api::emojis {
namespace {

struct UpdateEmoji {
    std::string name;  // taken as sent: a name with blanks is refused, not trimmed
};

}  // namespace
}  // namespace corvane::server::api::emojis

namespace corvane::json {
namespace em = corvane::server::api::emojis;

template <>
inline constexpr auto form<em::UpdateEmoji> = record<em::UpdateEmoji>("UpdateEmoji", field("name", &em::UpdateEmoji::name));

}  // namespace corvane::json

namespace corvane::server::api::emojis {
namespace {

core::Err<ApiError> refuse(const core::CoreError& error) { return core::Err{ApiError::from_core(error)}; }

}  // namespace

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
