#pragma once

#include <optional>
#include <vector>

#include "core/src/forms/flattened.hpp"
#include "core/src/forms/role_json.hpp"
#include "core/src/json/json.hpp"
#include "core/src/records.hpp"

namespace corvane::core {

// Entries of an event object that is already open.
void write_category(json::Writer& w, std::optional<CategoryId> category);  // "category", null at top level
void write_channel_kind(json::Writer& w, ChannelKind kind);                // "kind"
void write_categories(json::Writer& w, const std::vector<CategoryId>& order);  // "categories"
void write_channels(json::Writer& w, const std::vector<ChannelId>& order);     // "channels"

// A channel: one flat object whose first three keys are its Channel part. Read from an object
// only: "name", "kind" and "position" at once, every other key held back, and the part read from
// the held keys after the closing brace.
struct ChannelInfoForm {
    void write(json::Writer& w, const ChannelInfo& channel) const;
    bool read(json::Reader& r, ChannelInfo& channel) const;
};

}  // namespace corvane::core

namespace corvane::json {

template <>
inline constexpr auto form<core::ChannelKind> = unit_enum<core::ChannelKind>("text", "voice");

template <>
inline constexpr auto form<core::Category> = record<core::Category>(
    "Category", field("id", &core::Category::id), field("name", &core::Category::name),
    field("position", &core::Category::position).or_default());

// Only ever read as the held part of a ChannelInfo.
template <>
inline constexpr auto form<core::Channel> = record<core::Channel>(
    "Channel", field("id", &core::Channel::id), field("category", &core::Channel::category),
    field("overrides", &core::Channel::overrides));

template <>
inline constexpr auto form<core::ChannelInfo> = core::ChannelInfoForm{};

}  // namespace corvane::json
