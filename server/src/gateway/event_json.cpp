/*
 * Turns each core::Event into the JSON object clients receive. write_event visits the event
 * variant, opens an object, writes the kind's kName as the type tag, then calls the fields
 * overload for that kind. Each overload writes its keys in a fixed order, through the small
 * key-and-value helpers or the core::write_* writers. Optional parts are left out when absent or
 * empty rather than written as null, so clients must treat a missing key as its empty or false
 * value. event_json runs the same path into a fresh string.
 */
#include "server/src/gateway/event_json.hpp"

#include <type_traits>

#include "core/src/forms/file_json.hpp"
#include "core/src/forms/invite_json.hpp"
#include "core/src/forms/member_json.hpp"
#include "core/src/forms/message_json.hpp"
#include "core/src/forms/role_json.hpp"
#include "core/src/forms/settings_json.hpp"
#include "core/src/forms/structure_json.hpp"
#include "core/src/json/json.hpp"

namespace corvane::server::gateway {
namespace {

using json::Writer;

// Ids and timestamps alike go out as plain numbers under their key.
void id(Writer& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.number(value);
}

void flag(Writer& w, std::string_view key, bool value) {
    w.key(key);
    w.boolean(value);
}

void text(Writer& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}

// Falls back to json::write for values the helpers above do not cover, such as the mention list
// and a voice state's channel.
template <class T>
void value(Writer& w, std::string_view key, const T& v) {
    w.key(key);
    json::write(w, v);
}

void fields(Writer& w, const core::MemberJoined& e) {
    id(w, "user", e.user);
    core::write_profile(w, e.profile);
}
void fields(Writer& w, const core::MemberLeft& e) { id(w, "user", e.user); }
void fields(Writer& w, const core::ProfileUpdated& e) {
    id(w, "user", e.user);
    core::write_profile(w, e.profile);
}
// Creation and update write the same full role, so an update carries every field rather than a
// difference.
void fields(Writer& w, const core::RoleCreated& e) { core::write_role(w, e.role); }
void fields(Writer& w, const core::RoleUpdated& e) { core::write_role(w, e.role); }
// A deleted role is named by its id only.
void fields(Writer& w, const core::RoleDeleted& e) { id(w, "role", e.role); }
void fields(Writer& w, const core::RolesReordered& e) { core::write_role_positions(w, e.positions); }
void fields(Writer& w, const core::RoleAssigned& e) {
    id(w, "user", e.user);
    core::write_assignment(w, e.assignment);
}
void fields(Writer& w, const core::RoleUnassigned& e) {
    id(w, "user", e.user);
    core::write_assignment(w, e.assignment);
}
void fields(Writer& w, const core::CategoryCreated& e) {
    id(w, "category", e.category);
    text(w, "name", e.name);
}
void fields(Writer& w, const core::ChannelCreated& e) {
    id(w, "channel", e.channel);
    core::write_category(w, e.category);
    text(w, "name", e.name);
    core::write_channel_kind(w, e.kind);
    // With no overrides the key is left out entirely.
    if (!e.overrides.empty()) core::write_overrides(w, e.overrides);
}
void fields(Writer& w, const core::CategoryOverridesUpdated& e) {
    id(w, "category", e.category);
    core::write_overrides(w, e.overrides);
}
void fields(Writer& w, const core::ChannelUpdated& e) {
    id(w, "channel", e.channel);
    core::write_category(w, e.category);
    text(w, "name", e.name);
}
void fields(Writer& w, const core::ChannelOverridesUpdated& e) {
    id(w, "channel", e.channel);
    core::write_overrides(w, e.overrides);
}
void fields(Writer& w, const core::ChannelDeleted& e) { id(w, "channel", e.channel); }
void fields(Writer& w, const core::MessageCreated& e) {
    // Each key text carries its own leading comma, so it must only follow something already
    // written in the object; the type tag is always written first, which makes that hold for the
    // message id.
    w.key_text_number(R"(,"message":)", e.message);
    w.key_text_number(R"(,"channel":)", e.channel);
    w.key_text_number(R"(,"author":)", e.author);
    core::write_message_body(w, e.body);
    if (!e.attachments.empty()) core::write_attachments(w, e.attachments);
    w.key_text_number(R"(,"timestamp_ms":)", e.timestamp_ms);
    if (!e.mentions.empty()) value(w, "mentions", e.mentions);
    // mention_everyone appears only when true; absent means false.
    if (e.mention_everyone) flag(w, "mention_everyone", true);
}
// Every voice flag is written every time, false included, unlike mention_everyone.
void fields(Writer& w, const core::VoiceStateChanged& e) {
    id(w, "user", e.user);
    value(w, "channel", e.channel);
    flag(w, "self_muted", e.self_muted);
    flag(w, "self_deafened", e.self_deafened);
    flag(w, "self_stream", e.self_stream);
    flag(w, "self_video", e.self_video);
}
void fields(Writer& w, const core::ServerUpdated& e) {
    id(w, "actor", e.actor);
    text(w, "name", e.name);
    core::write_settings(w, e.settings);
}
void fields(Writer& w, const core::InviteCreated& e) {
    id(w, "actor", e.actor);
    core::write_invite(w, e.invite);
}
// The creator travels with the event so the gateway filter can decide who may see it from the
// event alone.
void fields(Writer& w, const core::InviteUsed& e) {
    id(w, "actor", e.actor);
    id(w, "invite", e.invite);
    id(w, "creator", e.creator);
}
void fields(Writer& w, const core::InviteRevoked& e) {
    id(w, "actor", e.actor);
    id(w, "invite", e.invite);
    id(w, "creator", e.creator);
}
void fields(Writer& w, const core::MemberKicked& e) {
    id(w, "actor", e.actor);
    id(w, "user", e.user);
    if (e.reason) text(w, "reason", *e.reason);  // never "reason": null
    id(w, "timestamp_ms", e.timestamp_ms);
}
void fields(Writer& w, const core::MemberDisconnected& e) {
    id(w, "actor", e.actor);
    id(w, "user", e.user);
    id(w, "channel", e.channel);
    id(w, "timestamp_ms", e.timestamp_ms);
}
void fields(Writer& w, const core::BotRemoved& e) {
    id(w, "actor", e.actor);
    id(w, "user", e.user);
}
// Sent whole; the filter swaps it for MemberLeft on connections without BAN_MEMBERS.
void fields(Writer& w, const core::MemberBanned& e) {
    id(w, "actor", e.actor);
    core::write_ban(w, e.ban);
}
void fields(Writer& w, const core::MemberUnbanned& e) {
    id(w, "actor", e.actor);
    id(w, "user", e.user);
    id(w, "timestamp_ms", e.timestamp_ms);
}
void fields(Writer& w, const core::MemberVoiceModerated& e) {
    id(w, "actor", e.actor);
    id(w, "user", e.user);
    flag(w, "muted", e.muted);
    flag(w, "deafened", e.deafened);
}
void fields(Writer& w, const core::FileUploaded& e) {
    id(w, "actor", e.actor);
    core::write_file(w, e.file);
}
void fields(Writer& w, const core::FileDeleted& e) {
    id(w, "actor", e.actor);
    id(w, "file", e.file);
    id(w, "uploader", e.uploader);
}
void fields(Writer& w, const core::EmojiCreated& e) {
    id(w, "actor", e.actor);
    core::write_emoji(w, e.emoji);
}
void fields(Writer& w, const core::EmojiUpdated& e) {
    id(w, "actor", e.actor);
    core::write_emoji(w, e.emoji);
}
void fields(Writer& w, const core::EmojiDeleted& e) {
    id(w, "actor", e.actor);
    id(w, "emoji", e.emoji);
}
void fields(Writer& w, const core::CategoryUpdated& e) {
    id(w, "actor", e.actor);
    id(w, "category", e.category);
    text(w, "name", e.name);
}
void fields(Writer& w, const core::CategoryDeleted& e) {
    id(w, "actor", e.actor);
    id(w, "category", e.category);
}
// The full list is written; the filter may hand some connections a copy holding only the
// categories they see.
void fields(Writer& w, const core::CategoriesReordered& e) {
    id(w, "actor", e.actor);
    core::write_categories(w, e.categories);
}
void fields(Writer& w, const core::ChannelsReordered& e) {
    id(w, "actor", e.actor);
    core::write_category(w, e.category);
    core::write_channels(w, e.channels);
}
void fields(Writer& w, const core::ReactionAdded& e) {
    id(w, "message", e.message);
    id(w, "channel", e.channel);
    id(w, "user", e.user);
    core::write_reaction_emoji(w, e.emoji);
}
void fields(Writer& w, const core::ReactionRemoved& e) {
    id(w, "message", e.message);
    id(w, "channel", e.channel);
    id(w, "user", e.user);
    core::write_reaction_emoji(w, e.emoji);
}
void fields(Writer& w, const core::ConversationCreated& e) {
    id(w, "actor", e.actor);
    core::write_conversation(w, e.conversation);
}
void fields(Writer& w, const core::ConversationLeft& e) {
    id(w, "conversation", e.conversation);
    id(w, "user", e.user);
}
void fields(Writer& w, const core::ConversationCommitted& e) {
    id(w, "conversation", e.conversation);
    id(w, "sender", e.sender);
    core::write_device(w, e.device);
    id(w, "epoch", e.epoch);
    core::write_commit(w, e.commit);
    // A commit's welcome and added members are written only when present.
    if (e.welcome) core::write_welcome(w, *e.welcome);
    if (!e.added.empty()) core::write_added(w, e.added);
}

}  // namespace

void write_event(Writer& w, const core::Event& event) {
    // A kind with no fields overload fails to compile here, so a new event kind cannot be sent
    // without its layout.
    std::visit(
        [&w](const auto& e) {
            w.begin_object();
            // The tag is written before any field, so a reader learns the kind before the keys
            // that depend on it.
            json::write_type_tag(w, std::decay_t<decltype(e)>::kName);
            fields(w, e);
            w.end_object();
        },
        event);
}

std::string event_json(const core::Event& event) {
    std::string out;
    // Reserving up front spares the string its first reallocations for short events.
    out.reserve(128);
    // The writer appends into out, which must outlive it; returning out afterwards hands back the
    // finished object.
    Writer w{out};
    write_event(w, event);
    return out;
}

}  // namespace corvane::server::gateway
