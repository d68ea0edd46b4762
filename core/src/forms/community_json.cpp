#include "core/src/forms/community_json.hpp"

namespace corvane::core {

namespace {

// Generous on purpose: untouched capacity costs address space only, while every regrowth of a
// multi-megabyte text copies it and faults in fresh pages, which cost more than the writing.
std::size_t capacity_for(const Community& c) {
    const std::size_t records = c.server.roles.size() + c.categories.size() + c.channels.size() + c.members.size() +
                                c.voice_states.size() + c.invites.size() + c.bans.size() + c.files.size() +
                                c.emojis.size() + c.moderation_log.size() + c.conversations.size();
    return 4096 + 320 * records + 48 * c.attachments.size();
}

}  // namespace

std::string serialize_community(const Community& community) {
    std::string out;
    serialize_community(out, community);
    return out;
}

void serialize_community(std::string& out, const Community& community) {
    out.clear();
    out.reserve(capacity_for(community));
    json::append_json(out, community);
}

void serialize_community(json::Writer& w, const Community& community) { json::write(w, community); }

Result<Community, json::ReadError> deserialize_community(std::string_view text) {
    return json::read_json<Community>(text);
}

std::string serialize_view(const CommunityView& view) { return json::to_json(view); }

void serialize_view(json::Writer& w, const CommunityView& view) { json::write(w, view); }

void serialize_moderation_log(json::Writer& w, const std::deque<ModerationEntry>& log) {
    w.begin_array();
    for (const auto& entry : log) json::write(w, entry);
    w.end_array();
}

bool deserialize_moderation_log(json::Reader& r, std::deque<ModerationEntry>& log) {
    if (!r.begin_array(json::Expect{"a sequence"})) return false;
    bool ok = true;
    bool more = true;
    // No limit here: the newest-1000 rule applies when an entry is added, not to what was stored.
    for (std::size_t i = 0; ok; ++i) {
        ok = r.next_element(i, more);
        if (!ok || !more) break;
        ok = json::read(r, log.emplace_back());
    }
    return r.end_array(ok, log.size());
}

}  // namespace corvane::core
