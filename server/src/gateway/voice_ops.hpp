#pragma once

#include <cstdint>

#include "core/src/ids.hpp"

namespace corvane::server {
class AppState;
}

namespace corvane::server::gateway {

struct ClientMessage;

// One of the six voice operations of an identified connection. Everything it sends goes through
// the connections' outgoing queues (Connections), so the caller needs no answer.
void handle_voice_op(AppState& state, std::uint64_t connection, core::UserId user, const ClientMessage& message);

// The connection ends: its voice session (if any) ends too.
void leave_voice_on_close(AppState& state, std::uint64_t connection, core::UserId user);

}  // namespace corvane::server::gateway
