#include "server/src/gateway/voice_ops.hpp"

namespace corvane::server::gateway {

// Voice rooms are not wired to the gateway yet: the operations change nothing.
void handle_voice_op(AppState&, std::uint64_t, core::UserId, const ClientMessage&) {}

void leave_voice_on_close(AppState&, std::uint64_t, core::UserId) {}

}  // namespace corvane::server::gateway
