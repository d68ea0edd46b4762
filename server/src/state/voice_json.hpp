#pragma once

#include "core/src/json/writer.hpp"
#include "server/src/base/outgoing.hpp"
#include "server/src/state/voice_message.hpp"

namespace corvane::server {

// The gateway's "voice" message for one connection, carrying the signalling message.
MessagePtr write_voice(const VoiceMessage& message);

// The flat voice object: "kind" first, then the kind's fields.
void write_voice_message(json::Writer& w, const VoiceMessage& message);

}  // namespace corvane::server
