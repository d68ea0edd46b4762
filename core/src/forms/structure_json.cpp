/*
 * Writes a ChannelInfo as one flat object and reads it back through read_flattened. That reader
 * handles the channel's own keys directly and holds back every other key until the object closes.
 * The held keys are then read as the Channel base. The remaining functions write single keyed
 * entries into an event object that is already open.
 */
#include "core/src/forms/structure_json.hpp"

namespace corvane::core {

namespace {

// The writer emits all six keys in this order in one object and never goes through the flattened
// path used by read.
constexpr auto kChannelInfoWriter = json::record<ChannelInfo>(
    "ChannelInfo", json::field("id", &ChannelInfo::id), json::field("category", &ChannelInfo::category),
    json::field("overrides", &ChannelInfo::overrides), json::field("name", &ChannelInfo::name),
    json::field("kind", &ChannelInfo::kind), json::field("position", &ChannelInfo::position));

// An index into this array is both the index handed to the read callback and the slot in seen, so
// its order must match the switch and the checks below.
constexpr std::array<std::string_view, 3> kChannelOwnKeys{"name", "kind", "position"};

}  // namespace

void ChannelInfoForm::write(json::Writer& w, const ChannelInfo& channel) const { kChannelInfoWriter.write(w, channel); }

bool ChannelInfoForm::read(json::Reader& r, ChannelInfo& channel) const {
    return forms_detail::read_flattened(
        r, "ChannelInfo", kChannelOwnKeys,
        [&](json::Reader& in, std::size_t index) {
            switch (index) {
                case 0: return json::read(in, channel.name);
                case 1: return json::read(in, channel.kind);
                // Index 2 is "position".
                default: return json::read(in, channel.position);
            }
        },
        [](json::Reader& in, const std::array<bool, 3>& seen) {
            // Name is checked before kind, so an object lacking both reports "name".
            if (!seen[0]) return in.fail(json::missing_field("name"));
            if (!seen[1]) return in.fail(json::missing_field("kind"));
            return true;  // no position is position 0
        },
        [&](json::Reader& held) { return json::read(held, static_cast<Channel&>(channel)); });
}

void write_category(json::Writer& w, std::optional<CategoryId> category) {
    w.key("category");
    json::write(w, category);
}

void write_channel_kind(json::Writer& w, ChannelKind kind) {
    w.key("kind");
    json::write(w, kind);
}

void write_categories(json::Writer& w, const std::vector<CategoryId>& order) {
    w.key("categories");
    json::write(w, order);
}

void write_channels(json::Writer& w, const std::vector<ChannelId>& order) {
    w.key("channels");
    json::write(w, order);
}

}  // namespace corvane::core
