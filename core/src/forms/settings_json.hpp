#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/src/json/json.hpp"
#include "core/src/records.hpp"
#include "core/src/server_settings.hpp"

namespace corvane::core {

// Entry "settings" of an object being written: the stored community, the view, server_updated.
void write_settings(json::Writer& w, const ServerSettings& settings);
// Entry "join_policy": instance information and the state answer.
void serialize_join_policy_field(json::Writer& w, JoinPolicy policy);
// Entry "protocol_version": instance information and /health, both with 1.
void serialize_protocol_version_field(json::Writer& w, std::uint16_t version);

// One of the twelve names, or the unknown-variant error listing all twelve in declared order.
bool sound_event_from_name(json::Reader& r, std::string_view name, SoundEvent& out);
// A "sounds" object: names to file ids; a later entry for the same event replaces an earlier one.
bool deserialize_sounds(json::Reader& r, std::map<SoundEvent, FileId>& out);

// A request member naming a file that may be cleared: null clears, a number sets. A member that
// is missing never reaches this reader, so the field keeps its "keep" state (outer optional empty).
bool de_nullable_file_id(json::Reader& r, Clearable<FileId>& out);

}  // namespace corvane::core

namespace corvane::json {

template <>
inline constexpr auto form<core::JoinPolicy> = unit_enum<core::JoinPolicy>("invite", "password", "open");

template <>
inline constexpr auto form<core::SoundEvent> = unit_enum<core::SoundEvent>(
    "voice_join", "voice_leave", "connected", "disconnected", "mute", "unmute", "deafen", "undeafen",
    "member_join", "kick", "ban", "mention");

// Every key may be missing: {} reads as the default limits.
template <>
inline constexpr auto form<core::UploadLimits> = record<core::UploadLimits>(
    "UploadLimits", field("max_file_size", &core::UploadLimits::max_file_size).or_default(),
    field("max_storage", &core::UploadLimits::max_storage).or_default(),
    field("max_user_storage", &core::UploadLimits::max_user_storage).or_default(),
    field("allowed_types", &core::UploadLimits::allowed_types).or_default());

// Every key may be missing: {} reads as the default settings.
template <>
inline constexpr auto form<core::ServerSettings> = record<core::ServerSettings>(
    "ServerSettings", field("description", &core::ServerSettings::description).or_default(),
    field("icon", &core::ServerSettings::icon).or_default(),
    field("join_policy", &core::ServerSettings::join_policy).or_default(),
    field("has_password", &core::ServerSettings::has_password).or_default(),
    field("default_channel", &core::ServerSettings::default_channel).or_default(),
    field("upload", &core::ServerSettings::upload).or_default(),
    field("max_emojis", &core::ServerSettings::max_emojis).or_default(),
    field("sounds", &core::ServerSettings::sounds).or_default());

}  // namespace corvane::json
