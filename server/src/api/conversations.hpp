#pragma once

#include "server/src/api/devices.hpp"
#include "server/src/api/mod.hpp"

// End-to-end-encrypted conversations: the participant list, the epoch and the commit log. The
// server orders the clients' commits by epoch and relays them; it never reads them.
namespace corvane::server::api::conversations {

// POST /conversations: 201 {"id":…}; with a first commit the conversation starts at epoch 1.
Reply create_conversation(AppState& state, Frame& frame);
// POST /conversations/{id}/commits: 204; exactly one commit per epoch is accepted.
Reply post_commit(AppState& state, Frame& frame);
// GET /conversations/{id}/commits?from=: the retained log entries from that epoch on.
Reply list_commits(AppState& state, Frame& frame);
// DELETE /conversations/{id}/members/me: 204; the last one out deletes the conversation.
Reply leave_conversation(AppState& state, Frame& frame);

}  // namespace corvane::server::api::conversations
