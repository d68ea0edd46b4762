/*
 * Looks up an event's wire name from the held alternative's static kName.
 */
#include "core/src/events.hpp"

namespace corvane::core {

std::string_view event_name(const Event& event) {
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kName; }, event);
}

}  // namespace corvane::core
