#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/src/result.hpp"

namespace corvane::sfu {

// Clients implement the same layout, so every number here is part of the wire format.
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxDatagramBytes = 1200;
// One byte more than the largest valid datagram, so that an oversized one arrives as
// 1201 bytes and is refused instead of being silently cut to a valid length.
inline constexpr std::size_t kReceiveBufferBytes = kMaxDatagramBytes + 1;
inline constexpr std::size_t kTicketBytes = 16;

using Ticket = std::array<std::uint8_t, kTicketBytes>;
// Payloads are views into the received datagram: parsing a relayed datagram never allocates.
using Bytes = std::span<const std::uint8_t>;

bool same_bytes(Bytes a, Bytes b);

struct Hello {
    Ticket ticket{};
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct HelloAck {
    std::uint32_t participant = 0;
    friend bool operator==(const HelloAck&, const HelloAck&) = default;
};
struct Audio {
    std::uint32_t sender = 0;
    std::uint16_t opaque16 = 0;
    std::uint32_t opaque32 = 0;
    std::uint8_t opaque8 = 0;
    Bytes payload;
    friend bool operator==(const Audio& a, const Audio& b) {
        return a.sender == b.sender && a.opaque16 == b.opaque16 && a.opaque32 == b.opaque32 &&
               a.opaque8 == b.opaque8 && same_bytes(a.payload, b.payload);
    }
};
struct Ping {
    std::uint32_t echo_id = 0;
    std::uint64_t echo_data = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    std::uint32_t echo_id = 0;
    std::uint64_t echo_data = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
};
struct Video {
    std::uint32_t sender = 0;
    std::uint8_t stream = 0;
    std::uint32_t opaque32a = 0;
    std::uint32_t opaque32b = 0;
    std::uint8_t opaque8 = 0;
    std::uint16_t opaque16a = 0;
    std::uint16_t opaque16b = 0;
    Bytes payload;
    friend bool operator==(const Video& a, const Video& b) {
        return a.sender == b.sender && a.stream == b.stream && a.opaque32a == b.opaque32a &&
               a.opaque32b == b.opaque32b && a.opaque8 == b.opaque8 && a.opaque16a == b.opaque16a &&
               a.opaque16b == b.opaque16b && same_bytes(a.payload, b.payload);
    }
};
struct KeyframeRequest {
    std::uint32_t target = 0;
    std::uint8_t stream = 0;
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};

enum class PacketErrorKind : std::uint8_t { empty, version, unknown_type, truncated, too_large };

struct PacketError {
    PacketErrorKind kind = PacketErrorKind::empty;
    std::uint8_t value = 0;  // the version or type found; 0 for the other kinds
    friend auto operator<=>(const PacketError&, const PacketError&) = default;
};

// As logs show it: Empty, Version(2), UnknownType(9), Truncated, TooLarge.
std::string to_string(const PacketError& error);

// One datagram of the voice protocol. The alternatives are in wire type order (type = index + 1).
struct SfuPacket {
    std::variant<Hello, HelloAck, Audio, Ping, Pong, Bye, Video, KeyframeRequest> value;

    static core::Result<SfuPacket, PacketError> parse(Bytes datagram);
    // Exactly the datagram; the caller keeps payloads within kMaxDatagramBytes.
    std::vector<std::uint8_t> encode() const;

    friend bool operator==(const SfuPacket&, const SfuPacket&) = default;
};

using ParsedPacket = core::Result<SfuPacket, PacketError>;

}  // namespace corvane::sfu
