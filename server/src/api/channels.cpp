/*
 * Serves the HTTP routes for categories and channels. Each route parses its JSON body with the
 * forms declared here, takes the community lock, checks permissions and commits one event that
 * changes the community. Checks take three shapes: server-level permission for categories and for
 * creation; a visibility gate that turns channels the caller cannot see into a plain not-found;
 * and a flag check that lets callers hand out only override flags they hold. Creation draws its id
 * before locking and answers it with 201. Deleting a channel gathers the uploads attached to it,
 * commits, and then releases those uploads after the lock is gone.
 */
#include "server/src/api/channels.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/community.hpp"
#include "core/src/forms/role_json.hpp"
#include "core/src/forms/settings_json.hpp"
#include "core/src/forms/structure_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/names.hpp"
#include "core/src/permissions.hpp"
#include "core/src/server_settings.hpp"
#include "core/src/structure.hpp"
#include "server/src/api/release_async.hpp"
#include "server/src/state/app_state.hpp"

// g++ 12 takes Asio's coroutine frame allocation and its sized delete, inlined together, for a
// mismatched pair; Asio frees the frame through the matching path.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::server::api::channels {
namespace {

struct CreateCategory {
    std::string name;
};
struct UpdateCategory {
    std::string name;
};
struct MoveCategory {
    std::optional<core::CategoryId> before;
};
// The kind defaults to text, and the overrides key may be left out, which reads as an empty list.
struct CreateChannel {
    std::string name;
    core::ChannelKind kind = core::ChannelKind::text;
    std::optional<core::CategoryId> category;
    std::vector<core::Override> overrides;
};
// An absent name keeps the current name, because update_channel receives nullopt for it.
struct UpdateChannel {
    std::optional<std::string> name;
    core::Clearable<core::CategoryId> category;  // absent keeps, null: top level
};
struct MoveChannel {
    std::optional<core::CategoryId> category;  // absent and null alike: the top level
    std::optional<core::ChannelId> before;
};
struct SetOverrides {
    std::vector<core::Override> overrides;
};

// Request records are only read.
void write_nothing(json::Writer& w, const core::Clearable<core::CategoryId>& /*value*/) { w.null(); }

}  // namespace
}  // namespace corvane::server::api::channels

namespace corvane::json {
namespace ch = corvane::server::api::channels;

template <>
inline constexpr auto form<ch::CreateCategory> =
    record<ch::CreateCategory>("CreateCategory", field("name", &ch::CreateCategory::name));
template <>
inline constexpr auto form<ch::UpdateCategory> =
    record<ch::UpdateCategory>("UpdateCategory", field("name", &ch::UpdateCategory::name));
template <>
inline constexpr auto form<ch::MoveCategory> =
    record<ch::MoveCategory>("MoveCategory", field("before", &ch::MoveCategory::before));
template <>
inline constexpr auto form<ch::CreateChannel> = record<ch::CreateChannel>(
    "CreateChannel", field("name", &ch::CreateChannel::name), field("kind", &ch::CreateChannel::kind),
    field("category", &ch::CreateChannel::category), field("overrides", &ch::CreateChannel::overrides).or_default());
// The category goes through de_nullable_file_id so that an absent key and null stay distinct in
// the Clearable; the writer is never used for this read-only record.
template <>
inline constexpr auto form<ch::UpdateChannel> = record<ch::UpdateChannel>(
    "UpdateChannel", field("name", &ch::UpdateChannel::name),
    field("category", &ch::UpdateChannel::category, with(&ch::write_nothing, &core::de_nullable_file_id)));
template <>
inline constexpr auto form<ch::MoveChannel> = record<ch::MoveChannel>(
    "MoveChannel", field("category", &ch::MoveChannel::category), field("before", &ch::MoveChannel::before));
template <>
inline constexpr auto form<ch::SetOverrides> =
    record<ch::SetOverrides>("SetOverrides", field("overrides", &ch::SetOverrides::overrides));

}  // namespace corvane::json

namespace corvane::server::api::channels {
namespace {

using core::Permissions;

core::Err<ApiError> refuse(const core::CoreError& error) { return core::Err{ApiError::from_core(error)}; }

// The answer for a channel the caller may not learn of, whether missing, hidden or not theirs.
core::Err<ApiError> channel_not_found() { return core::Err{ApiError::of(ErrorCode::not_found, "Kanal nicht gefunden")}; }

// Uses channel-level permissions, so overrides can hide a channel from a member whose roles would
// otherwise show it.
bool can_view(const core::Community& community, core::UserId user, core::Id id) {
    return community.channel_permissions(user, id).contains(Permissions::VIEW_CHANNEL);
}

// Member holding `required` at server level; overrides and scoped roles do not count.
core::Result<void, core::CoreError> require_server_permission(const core::Community& community, core::UserId user,
                                                              Permissions required) {
    // Membership comes first, so a non-member gets not_member rather than missing_permission.
    if (!community.members.contains(user)) return core::Err{core::CoreError::not_member()};
    if (!community.base_permissions(user).contains(required)) {
        return core::Err{core::CoreError::missing_permission(required)};
    }
    return {};
}

// Whoever hands out flags must hold them; denying a flag is as much a grant of power over it as
// allowing it. The owner may set anything.
bool flags_held(const core::Community& community, core::UserId user, const std::vector<core::Override>& overrides,
                Permissions held) {
    // The owner bypasses the check entirely. For everyone else, the allow and deny flags of all
    // entries are united and must all be held; a list that allows SEND in one entry and denies
    // VIEW in another needs both.
    if (user == community.server.owner) return true;
    Permissions used;
    for (const core::Override& entry : overrides) used |= entry.allow | entry.deny;
    return held.contains(used);
}

// The caller holds the community lock.
void commit_one(AppState& state, core::Event event) {
    // The dirty flag is set before the commit, while the caller still holds the community lock.
    state.community_dirty.store(true);
    state.commit({std::move(event)});
}

// Requires MANAGE_CHANNEL at server level. The category must exist only when one is named, so
// nullopt (a new category, or a channel at the top level) skips the lookup.
core::Result<void, core::CoreError> category_gate(const core::Community& community, core::UserId user,
                                                  std::optional<core::CategoryId> category) {
    if (auto allowed = require_server_permission(community, user, Permissions::MANAGE_CHANNEL); !allowed) {
        return allowed;
    }
    if (category && !community.categories.contains(*category)) {
        return core::Err{core::CoreError::unknown_category(*category)};
    }
    return {};
}

}  // namespace

// Answers {"id":n} with the given status, which is used for both kinds of creation.
Answer created_id_response(std::uint16_t status, std::uint64_t id) {
    std::string body;
    json::Writer w{body};
    w.begin_object();
    w.key("id");
    w.number(id);
    w.end_object();
    return Answer::json(std::move(body), status);
}

Reply create_category(AppState& state, Frame& frame) {
    auto body = read_json<CreateCategory>(frame.body);
    if (!body) return core::Err{body.error()};
    const core::CategoryId id = state.draw_id();  // a refused creation uses its id up
    std::scoped_lock lock{state.community_mutex};
    // There is no existing category to look up, so only the permission is checked.
    if (auto allowed = category_gate(state.community, frame.user, std::nullopt); !allowed) return refuse(allowed.error());
    auto name = core::actions::validate_name(body->name);
    if (!name) return refuse(name.error());
    // The name is validated after the permission check, so an unauthorised caller gets the
    // permission error even when the name is also invalid.
    commit_one(state, core::CategoryCreated{id, std::move(name.value())});
    return created_id_response(201, id);
}

Reply update_category(AppState& state, Frame& frame) {
    auto body = read_json<UpdateCategory>(frame.body);
    if (!body) return core::Err{body.error()};
    std::scoped_lock lock{state.community_mutex};
    // frame.id is the category here, so a missing category answers unknown_category.
    if (auto allowed = category_gate(state.community, frame.user, frame.id); !allowed) return refuse(allowed.error());
    auto name = core::actions::validate_name(body->name);
    if (!name) return refuse(name.error());
    commit_one(state, core::CategoryUpdated{frame.user, frame.id, std::move(name.value())});
    return Answer::no_content();
}

Reply delete_category(AppState& state, Frame& frame) {
    std::scoped_lock lock{state.community_mutex};
    if (auto allowed = category_gate(state.community, frame.user, frame.id); !allowed) return refuse(allowed.error());
    commit_one(state, core::CategoryDeleted{frame.user, frame.id});
    return Answer::no_content();
}

Reply move_category(AppState& state, Frame& frame) {
    auto body = read_json<MoveCategory>(frame.body);
    if (!body) return core::Err{body.error()};
    std::scoped_lock lock{state.community_mutex};
    // move_category makes its own permission and existence checks, so no gate runs here.
    auto event = core::actions::move_category(state.community, frame.user, frame.id, body->before);
    if (!event) return refuse(event.error());
    commit_one(state, std::move(event.value()));
    return Answer::no_content();
}

Reply create_channel(AppState& state, Frame& frame) {
    auto body = read_json<CreateChannel>(frame.body);
    if (!body) return core::Err{body.error()};
    const core::ChannelId id = state.draw_id();  // a refused creation uses its id up
    std::scoped_lock lock{state.community_mutex};
    const core::Community& community = state.community;
    if (auto allowed = category_gate(community, frame.user, body->category); !allowed) return refuse(allowed.error());
    // Initial overrides additionally need MANAGE_ROLES at server level, and their flags are judged
    // against the caller's base permissions.
    if (!body->overrides.empty()) {
        const Permissions held = community.base_permissions(frame.user);
        if (!held.contains(Permissions::MANAGE_ROLES)) {
            return refuse(core::CoreError::missing_permission(Permissions::MANAGE_ROLES));
        }
        if (!flags_held(community, frame.user, body->overrides, held)) {
            return refuse(core::CoreError::permissions_not_held());
        }
    }
    auto name = core::actions::validate_name(body->name);
    if (!name) return refuse(name.error());
    commit_one(state, core::ChannelCreated{id, body->category, std::move(name.value()), body->kind,
                                           std::move(body->overrides)});
    return created_id_response(201, id);
}

Reply update_channel(AppState& state, Frame& frame) {
    auto body = read_json<UpdateChannel>(frame.body);
    if (!body) return core::Err{body.error()};
    core::ParentUpdate parent = core::ParentUpdate::keep_current();
    // The Clearable maps to three outcomes: an absent key keeps the parent, null moves the channel
    // to the top level, and a value such as 7 moves it into category 7.
    if (body->category) parent = *body->category ? core::ParentUpdate::to(**body->category) : core::ParentUpdate::top_level();
    std::optional<std::string_view> name;
    if (body->name) name = *body->name;

    std::scoped_lock lock{state.community_mutex};
    // Visibility is checked first, so a channel the caller cannot see answers not_found before any
    // permission error and its existence is not revealed.
    if (!can_view(state.community, frame.user, frame.id)) return channel_not_found();
    auto event = core::actions::update_channel(state.community, frame.user, frame.id, name, parent);
    if (!event) return refuse(event.error());
    commit_one(state, std::move(event.value()));
    return Answer::no_content();
}

boost::asio::awaitable<Reply> delete_channel(std::shared_ptr<AppState> state, Frame frame) {
    std::vector<core::FileId> attached;
    {
        std::scoped_lock lock{state->community_mutex};
        const core::Community& community = state->community;
        if (!can_view(community, frame.user, frame.id)) co_return channel_not_found();
        // Gathered before the commit, while the attachment index still names this channel.
        for (const auto& [file, place] : community.attachments) {
            if (place.channel == frame.id) attached.push_back(file);
        }
        if (auto allowed = community.require_channel_permission(frame.user, frame.id, Permissions::MANAGE_CHANNEL);
            !allowed) {
            co_return refuse(allowed.error());
        }
        // The commit happens inside the scope, so the community lock is released before
        // release_unused is awaited.
        commit_one(*state, core::ChannelDeleted{frame.id});
    }
    // The attachment index no longer names this channel, so uploads attached only here go.
    co_await release_unused(state, frame.user, std::move(attached));
    co_return Answer::no_content();
}

Reply move_channel(AppState& state, Frame& frame) {
    auto body = read_json<MoveChannel>(frame.body);
    if (!body) return core::Err{body.error()};
    std::scoped_lock lock{state.community_mutex};
    if (!can_view(state.community, frame.user, frame.id)) return channel_not_found();
    // An absent or null category both arrive as nullopt, which puts the channel at the top level.
    auto event = core::actions::move_channel(state.community, frame.user, frame.id, body->category, body->before);
    if (!event) return refuse(event.error());
    commit_one(state, std::move(event.value()));
    return Answer::no_content();
}

Reply set_channel_overrides(AppState& state, Frame& frame) {
    auto body = read_json<SetOverrides>(frame.body);
    if (!body) return core::Err{body.error()};
    std::scoped_lock lock{state.community_mutex};
    const core::Community& community = state.community;
    if (!can_view(community, frame.user, frame.id)) return channel_not_found();
    // MANAGE_ROLES is checked in this channel, so a channel override can grant or withhold the
    // right to edit its own overrides.
    if (auto allowed = community.require_channel_permission(frame.user, frame.id, Permissions::MANAGE_ROLES); !allowed) {
        return refuse(allowed.error());
    }
    // Judged against what the caller holds in this channel, the present list included.
    if (!flags_held(community, frame.user, body->overrides, community.channel_permissions(frame.user, frame.id))) {
        return refuse(core::CoreError::permissions_not_held());
    }
    commit_one(state, core::ChannelOverridesUpdated{frame.id, std::move(body->overrides)});
    return Answer::no_content();
}

Reply set_category_overrides(AppState& state, Frame& frame) {
    auto body = read_json<SetOverrides>(frame.body);
    if (!body) return core::Err{body.error()};
    std::scoped_lock lock{state.community_mutex};
    const core::Community& community = state.community;
    // Category overrides need MANAGE_ROLES at server level, because the permissions of a
    // category's channels are not consulted here.
    if (auto allowed = require_server_permission(community, frame.user, Permissions::MANAGE_ROLES); !allowed) {
        return refuse(allowed.error());
    }
    if (!community.categories.contains(frame.id)) return refuse(core::CoreError::unknown_category(frame.id));
    // The flags are judged against the caller's base permissions, unlike channel overrides, which
    // use what the caller holds in the channel.
    if (!flags_held(community, frame.user, body->overrides, community.base_permissions(frame.user))) {
        return refuse(core::CoreError::permissions_not_held());
    }
    commit_one(state, core::CategoryOverridesUpdated{frame.id, std::move(body->overrides)});
    return Answer::no_content();
}

}  // namespace corvane::server::api::channels
