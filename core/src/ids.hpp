#pragma once

#include <cstdint>
#include <vector>

namespace corvane::core {

// Every id comes from one shared counter that starts at 1, so 0 never names a
// record (an owner of 0 means "no owner yet"). Channels and conversations draw
// from the same counter, which lets one id parameter name either of them.
using Id = std::uint64_t;
using UserId = Id;
using RoleId = Id;
using CategoryId = Id;
using ChannelId = Id;
using ConversationId = Id;
using InviteId = Id;
using FileId = Id;
using EmojiId = Id;
using MessageId = Id;
using DeviceId = Id;

// Unix milliseconds; handed in by the caller, never read from a clock here.
using TimeMs = std::uint64_t;

// Positions are u32 ranks; arithmetic on them saturates instead of wrapping,
// so a record at the top stays at the top rather than jumping to 0.
using Position = std::uint32_t;
inline constexpr Position kMaxPosition = 4294967295u;

// Opaque byte strings (ciphertexts, group commits, welcomes).
using Bytes = std::vector<std::uint8_t>;

}  // namespace corvane::core
