#include "server/src/state.hpp"

namespace corvane::server {

// Connections have no voice message form yet: nothing can be delivered.
void AppState::send_voice(voice::Addressed) {}

}  // namespace corvane::server
