#include "server/src/api/server.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/forms/settings_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/server_settings.hpp"
#include "server/src/api/auth.hpp"
#include "server/src/api/blocking.hpp"
#include "server/src/api/release_async.hpp"
#include "server/src/base/auth.hpp"
#include "server/src/files/image_upload.hpp"
#include "server/src/state/app_state.hpp"

// g++ 12 takes Asio's coroutine frame allocation and its sized delete, inlined together, for a
// mismatched pair; Asio frees the frame through the matching path.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::server::api::server {
namespace {

struct SetServerPassword {
    std::optional<std::string> password;  // absent or null: remove
};

// Request records are only read.
template <class T>
void write_nothing(json::Writer& w, const core::Clearable<T>& /*value*/) {
    w.null();
}

bool read_clearable_text(json::Reader& r, core::Clearable<std::string>& out) {
    bool is_null = false;
    if (!r.try_null(is_null)) return false;
    if (is_null) {
        out.emplace(std::nullopt);
        return true;
    }
    std::string text;
    if (!r.read_string(text)) return false;
    out.emplace(std::move(text));
    return true;
}

}  // namespace
}  // namespace corvane::server::api::server

namespace corvane::json {
namespace sv = corvane::server::api::server;
using corvane::core::UpdateServer;

template <>
inline constexpr auto form<UpdateServer> = record<UpdateServer>(
    "UpdateServer", field("name", &UpdateServer::name),
    field("description", &UpdateServer::description,
          with(&sv::write_nothing<std::string>, &sv::read_clearable_text)),
    field("icon", &UpdateServer::icon, with(&sv::write_nothing<core::FileId>, &core::de_nullable_file_id)),
    field("join_policy", &UpdateServer::join_policy),
    field("default_channel", &UpdateServer::default_channel,
          with(&sv::write_nothing<core::ChannelId>, &core::de_nullable_file_id)),
    field("upload", &UpdateServer::upload), field("max_emojis", &UpdateServer::max_emojis),
    field("sounds", &UpdateServer::sounds));
template <>
inline constexpr auto form<sv::SetServerPassword> =
    record<sv::SetServerPassword>("SetServerPassword", field("password", &sv::SetServerPassword::password));

}  // namespace corvane::json

namespace corvane::server::api::server {
namespace {

core::Err<ApiError> refuse(const core::CoreError& error) { return core::Err{ApiError::from_core(error)}; }

}  // namespace

boost::asio::awaitable<Reply> update_server(std::shared_ptr<AppState> state, Frame frame) {
    auto body = read_json<core::UpdateServer>(frame.body);
    if (!body) co_return core::Err{body.error()};
    core::UpdateServer& change = body.value();

    // Files the change may leave unused, released once it is committed: the sounds as they are
    // now, and the icon that a null or a new icon replaces.
    std::vector<core::FileId> release;
    if (change.sounds) {
        std::scoped_lock lock{state->community_mutex};
        for (const auto& [sound, file] : state->community.settings.sounds) release.push_back(file);
    }

    if (!change.icon || !*change.icon) {
        std::optional<core::FileId> old_icon;
        {
            std::scoped_lock lock{state->community_mutex};
            old_icon = state->community.settings.icon;
        }
        {
            std::scoped_lock lock{state->community_mutex};
            auto event = core::actions::update_server(state->community, frame.user, change);
            if (!event) co_return refuse(event.error());
            state->community_dirty.store(true);
            state->commit({std::move(event.value())});
        }
        if (change.icon && old_icon) release.push_back(*old_icon);
        co_await release_unused(state, frame.user, std::move(release));
        co_return Answer::no_content();
    }

    // A new icon: nobody converts a picture without the right to use it.
    const core::FileId source = **change.icon;
    {
        std::scoped_lock lock{state->community_mutex};
        auto allowed = core::actions::update_server(state->community, frame.user, core::UpdateServer{});
        if (!allowed) co_return refuse(allowed.error());
    }
    auto made = co_await corvane::server::files::image_from_upload(state, frame.user, source,
                                                                   corvane::server::files::ImageKind::server_icon);
    if (!made) co_return core::Err{made.error()};
    const corvane::server::files::ConvertedImage& converted = made.value();
    release.insert(release.begin(), source);

    // The rest of the request is checked again against the community as it is now.
    change.icon.reset();
    core::Result<std::monostate, ApiError> committed = std::monostate{};
    {
        std::scoped_lock lock{state->community_mutex};
        auto event = core::actions::update_server(state->community, frame.user, change);
        if (!event) {
            committed = refuse(event.error());
        } else if (auto kept = corvane::server::files::keep_converted_image(*state, converted); !kept) {
            committed = core::Err{kept.error()};
        } else {
            if (state->community.settings.icon) release.push_back(*state->community.settings.icon);
            event->settings.icon = converted.file.id;
            state->community_dirty.store(true);
            state->commit({core::FileUploaded{frame.user, converted.file}, std::move(event.value())});
        }
    }
    if (!committed) {
        // The member keeps their upload; only the unrecorded conversion goes.
        corvane::server::files::discard_converted_image(*state, converted);
        co_return core::Err{committed.error()};
    }
    co_await release_unused(state, frame.user, std::move(release));
    co_return Answer::no_content();
}

boost::asio::awaitable<Reply> set_server_password(std::shared_ptr<AppState> state, Frame frame) {
    auto body = read_json<SetServerPassword>(frame.body);
    if (!body) co_return core::Err{body.error()};
    const bool has_password = body->password.has_value();
    {
        std::scoped_lock lock{state->community_mutex};
        auto allowed = core::actions::set_server_password(state->community, frame.user, has_password);
        if (!allowed) co_return refuse(allowed.error());
    }
    std::optional<std::string> hash;
    if (body->password) {
        if (!auth::is_valid_password(*body->password)) co_return core::Err{auth::password_rule_error()};
        // A named closure: see the note on run_blocking closures in blocking.hpp.
        auto work = [password = std::move(*body->password)] { return hash_password(password); };
        auto hashed = co_await run_blocking(net::Lane::password, std::move(work));
        if (!hashed) co_return core::Err{hashed.error()};
        hash = std::move(hashed.value());
    }
    // Checked again: the right may have gone while the hash was computed.
    std::scoped_lock lock{state->community_mutex};
    auto event = core::actions::set_server_password(state->community, frame.user, has_password);
    if (!event) co_return refuse(event.error());
    {
        // The hash and the flag change under one hold of the community lock, so nobody sees one
        // without the other.
        std::scoped_lock data_lock{state->data_mutex};
        state->data.server_password = std::move(hash);
        state->data_dirty.store(true);
    }
    state->community_dirty.store(true);
    state->commit({std::move(event.value())});
    co_return Answer::no_content();
}

}  // namespace corvane::server::api::server
