#pragma once

#include "server/src/api/mod.hpp"

// Moderators acting on other members' voice presence: in the community (voice state, server
// mute and deafen) and in the voice rooms and the forwarding unit together.
namespace corvane::server::api::members {

// POST /members/{id}/disconnect
Reply disconnect_member(AppState& state, Frame& frame);
// PUT /members/{id}/voice
Reply moderate_voice(AppState& state, Frame& frame);
// PUT /members/{id}/voice/channel
Reply move_member(AppState& state, Frame& frame);

}  // namespace corvane::server::api::members
