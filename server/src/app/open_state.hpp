#pragma once

#include <memory>
#include <string>

#include "core/src/community.hpp"
#include "core/src/result.hpp"

namespace corvane::server {

class AppState;
struct Config;
struct ServerData;

// Nobody is in voice after a restart, bot statistics count from this run's start, and the
// configured name wins over one changed through the API. Only memory changes: nothing is
// marked for saving, so the next start makes the same adjustments again.
void adjust_loaded_instance(core::Community& community, ServerData& data, const Config& config);

// The community of a new instance with its seed applied; its ids are 1 to 5, so the next
// id handed out is 6.
core::Community seed_new_instance(const Config& config);

// Loads the instance in the configured data directory, or seeds a new one and writes it in
// full before anything is served; the error is the text start-up prints.
core::Result<std::shared_ptr<AppState>, std::string> open_app_state(const Config& config);

}  // namespace corvane::server
