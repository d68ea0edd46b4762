/*
 * Serializes one member's CommunityView through core::serialize_view. view_json writes it into a
 * fresh string, and write_snapshot puts it under "snapshot" in an open object.
 */
#include "server/src/gateway/snapshot.hpp"

#include "core/src/forms/community_json.hpp"

namespace corvane::server::gateway {

void write_view(json::Writer& w, const core::CommunityView& view) { core::serialize_view(w, view); }

std::string view_json(const core::CommunityView& view) {
    std::string out;
    out.reserve(128);
    json::Writer w{out};
    write_view(w, view);
    return out;
}

void write_snapshot(json::Writer& w, const core::CommunityView& view) {
    w.key("snapshot");
    write_view(w, view);
}

}  // namespace corvane::server::gateway
