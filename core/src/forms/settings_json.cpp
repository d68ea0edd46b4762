/*
 * Writes server settings, the join policy and the protocol version as keyed entries into an object
 * the caller has already opened, and reads sound event names, sound maps and clearable file ids.
 * Each writer emits its key and then the value through the type's form. Each reader returns false
 * and leaves the error in the reader.
 */
#include "core/src/forms/settings_json.hpp"

namespace corvane::core {

void write_settings(json::Writer& w, const ServerSettings& settings) {
    w.key("settings");
    json::write(w, settings);
}

void serialize_join_policy_field(json::Writer& w, JoinPolicy policy) {
    w.key("join_policy");
    json::write(w, policy);
}

void serialize_protocol_version_field(json::Writer& w, std::uint16_t version) {
    w.key("protocol_version");
    w.number(version);
}

// The position of a name in the form's name list becomes the enum value, so that list must follow
// the enum's declared order.
bool sound_event_from_name(json::Reader& r, std::string_view name, SoundEvent& out) {
    const auto& names = json::form<SoundEvent>.names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            out = static_cast<SoundEvent>(i);
            return true;
        }
    }
    return r.fail_unknown_variant(name, names);
}

bool deserialize_sounds(json::Reader& r, std::map<SoundEvent, FileId>& out) { return json::read(r, out); }

bool de_nullable_file_id(json::Reader& r, Clearable<FileId>& out) {
    bool is_null = false;
    if (!r.try_null(is_null)) return false;
    if (is_null) {
        // Null stores an empty inner optional, which means "clear", not "keep".
        out.emplace(std::nullopt);
        return true;
    }
    FileId id = 0;
    if (!r.read_u64(id)) return false;
    out.emplace(id);
    return true;
}

}  // namespace corvane::core
