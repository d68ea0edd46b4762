#pragma once

#include <string>

#include "core/src/events.hpp"
#include "core/src/json/writer.hpp"

namespace corvane::server::gateway {

// One event as clients receive it: "type" first, then the kind's keys in their fixed order.
// Writing cannot fail.
void write_event(json::Writer& w, const core::Event& event);
std::string event_json(const core::Event& event);

}  // namespace corvane::server::gateway
