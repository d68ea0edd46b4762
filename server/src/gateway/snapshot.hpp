#pragma once

#include <string>

#include "core/src/community_view.hpp"
#include "core/src/json/writer.hpp"

namespace corvane::server::gateway {

// What one member sees, as one object: the whole state answer, and "snapshot" of ready and
// resync. The one writer of both, so the two can never drift apart.
void write_view(json::Writer& w, const core::CommunityView& view);
std::string view_json(const core::CommunityView& view);

// The entry "snapshot": {...} of the message object being written.
void write_snapshot(json::Writer& w, const core::CommunityView& view);

}  // namespace corvane::server::gateway
