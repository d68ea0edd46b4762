#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "core/src/community.hpp"
#include "core/src/community_view.hpp"
#include "core/src/forms/file_json.hpp"
#include "core/src/forms/invite_json.hpp"
#include "core/src/forms/member_json.hpp"
#include "core/src/forms/role_json.hpp"
#include "core/src/forms/settings_json.hpp"
#include "core/src/forms/structure_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// The stored community: one object whose collections are objects keyed by decimal id, every map
// in ascending key order, so the same community always gives the same bytes (the store skips a
// section whose digest did not change). The store's "community" section and the older
// snapshot's "community" member hold it.
std::string serialize_community(const Community& community);
// Into `out`, replacing its text: a caller that keeps one buffer across saves writes without
// growing it again.
void serialize_community(std::string& out, const Community& community);
void serialize_community(json::Writer& w, const Community& community);
Result<Community, json::ReadError> deserialize_community(std::string_view text);

// What one member sees, as clients receive it: collections as arrays in the view's own order.
// The state answer's whole body, and "snapshot" in the gateway's ready and resync messages.
std::string serialize_view(const CommunityView& view);
void serialize_view(json::Writer& w, const CommunityView& view);

// The "moderation_log" array, oldest first.
void serialize_moderation_log(json::Writer& w, const std::deque<ModerationEntry>& log);
bool deserialize_moderation_log(json::Reader& r, std::deque<ModerationEntry>& log);

}  // namespace corvane::core

namespace corvane::json {

// An attachment index entry: [channel id, message id].
template <>
struct Codec<core::AttachmentRef> {
    static void write(Writer& w, const core::AttachmentRef& a) {
        w.begin_array();
        w.number(a.channel);
        w.number(a.message);
        w.end_array();
    }
    static bool read(Reader& r, core::AttachmentRef& a) {
        if (!r.begin_array(Expect{"a tuple of size 2"})) return false;
        std::size_t consumed = 0;
        const bool ok = element(r, 0, a.channel, consumed) && element(r, 1, a.message, consumed);
        return r.end_array(ok, consumed);
    }

private:
    static bool element(Reader& r, std::size_t index, std::uint64_t& out, std::size_t& consumed) {
        bool more = false;
        if (!r.next_element(index, more)) return false;
        if (!more) return r.fail(invalid_length(index, "a tuple of size 2"));
        ++consumed;
        return r.read_u64(out);
    }
};

template <>
inline constexpr auto form<core::Server> = record<core::Server>(
    "Server", field("owner", &core::Server::owner), field("roles", &core::Server::roles),
    field("category_overrides", &core::Server::category_overrides).or_default());

template <>
inline constexpr auto form<core::Community> = record<core::Community>(
    "Community", field("name", &core::Community::name), field("server", &core::Community::server),
    field("default_role", &core::Community::default_role), field("categories", &core::Community::categories),
    field("channels", &core::Community::channels), field("members", &core::Community::members),
    field("voice_states", &core::Community::voice_states), field("settings", &core::Community::settings),
    field("invites", &core::Community::invites), field("bans", &core::Community::bans),
    field("files", &core::Community::files), field("emojis", &core::Community::emojis),
    field("attachments", &core::Community::attachments),
    field("moderation_log", &core::Community::moderation_log,
          with(&core::serialize_moderation_log, &core::deserialize_moderation_log))
        .or_default(),
    field("conversations", &core::Community::conversations).omit_if_empty().or_default());

template <>
inline constexpr auto form<core::CategoryOverrides> = record<core::CategoryOverrides>(
    "CategoryOverrides", field("category", &core::CategoryOverrides::category),
    field("overrides", &core::CategoryOverrides::overrides));

// Written only; nothing reads a view back.
template <>
inline constexpr auto form<core::CommunityView> = record<core::CommunityView>(
    "CommunityView", field("name", &core::CommunityView::name), field("owner", &core::CommunityView::owner),
    field("default_role", &core::CommunityView::default_role), field("roles", &core::CommunityView::roles),
    field("categories", &core::CommunityView::categories),
    field("category_overrides", &core::CommunityView::category_overrides),
    field("channels", &core::CommunityView::channels), field("members", &core::CommunityView::members),
    field("voice_states", &core::CommunityView::voice_states), field("settings", &core::CommunityView::settings),
    field("emojis", &core::CommunityView::emojis), field("invites", &core::CommunityView::invites),
    field("bans", &core::CommunityView::bans), field("files", &core::CommunityView::files),
    field("conversations", &core::CommunityView::conversations).omit_if_empty());

}  // namespace corvane::json
