#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// The WebSocket framing of the live connection after the opening handshake: client frames read
// incrementally, server frames written as a head before a shared text. The connection owns its
// bytes, so it can put many server messages into one write and keep nothing while idle.
namespace corvane::server::gateway::frames {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes the framing itself sends when a client breaks the protocol.
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kInvalidPayload = 1007;  // text that is not UTF-8
inline constexpr std::uint16_t kTooBig = 1009;

// The head of one unfragmented, unmasked server frame.
struct Head {
    std::array<char, 10> bytes{};
    std::uint8_t size = 0;
    std::string_view view() const { return {bytes.data(), size}; }
};
Head head(Opcode opcode, std::size_t payload_size);

// A whole control frame (payload of at most 125 bytes).
std::string control_frame(Opcode opcode, std::string_view payload);
std::string close_frame(std::uint16_t code);

// Reads client frames from the bytes given to it, in order. Data messages come whole (fragments
// joined, unmasked); Ping, Pong and Close come as they arrive, also between fragments.
class Reader {
public:
    explicit Reader(std::size_t max_message) : max_message_(max_message) {}

    struct Message {
        Opcode opcode;  // text, binary, ping, pong or close
        std::string payload;
    };
    struct NeedMore {};
    // The connection cannot go on; the close code says why.
    struct Failure {
        std::uint16_t code;
    };
    using Next = std::variant<NeedMore, Message, Failure>;

    void feed(std::string_view bytes) { buffer_.append(bytes); }
    Next next();
    // True while bytes wait that were not yet taken apart.
    bool has_buffered() const { return consumed_ < buffer_.size(); }

private:
    std::size_t max_message_;
    std::string buffer_;  // grows only while a frame is in flight, empty again after it
    std::size_t consumed_ = 0;
    std::string message_;  // the fragments of the message being joined
    bool in_message_ = false;
    Opcode message_opcode_ = Opcode::text;
};

}  // namespace corvane::server::gateway::frames
