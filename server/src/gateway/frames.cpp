/*
 * Builds the heads of server frames and close frames, and parses client frames incrementally.
 * Reader::next resumes at consumed_ in the fed buffer and checks each head before its payload has
 * fully arrived. It unmasks complete frames, returns control frames at once, and joins data
 * fragments in message_ until one marked final ends the message. On NeedMore it compacts the
 * buffer, so feed and next can alternate freely.
 */
#include "server/src/gateway/frames.hpp"

#include "core/src/utf8.hpp"

namespace corvane::server::gateway::frames {

namespace {

// The codes a peer may put on the wire: 1005, 1006 and 1015 only ever stand for a missing or
// broken close locally, and the rest below 3000 are unassigned.
bool is_sendable_close_code(std::string_view payload) {
    // Big-endian: bytes 0x03 0xE8 give 1000. The caller has already refused a one-byte payload, so
    // both bytes exist.
    const unsigned code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

Head head(Opcode opcode, std::size_t payload_size) {
    Head h;
    // The FIN bit is always set, so every server frame is a whole message.
    h.bytes[0] = static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    // Example: a payload of 300 bytes gets marker 126 and then 0x01 0x2C. From 65536 bytes upward
    // the marker is 127, followed by eight big-endian bytes.
    if (payload_size < 126) {
        h.bytes[1] = static_cast<char>(payload_size);
        h.size = 2;
    } else if (payload_size < 65536) {
        h.bytes[1] = 126;
        h.bytes[2] = static_cast<char>(payload_size >> 8);
        h.bytes[3] = static_cast<char>(payload_size & 0xff);
        h.size = 4;
    } else {
        h.bytes[1] = 127;
        for (int i = 0; i < 8; ++i) {
            h.bytes[2 + i] = static_cast<char>((static_cast<std::uint64_t>(payload_size) >> (56 - 8 * i)) & 0xff);
        }
        h.size = 10;
    }
    return h;
}

std::string control_frame(Opcode opcode, std::string_view payload) {
    std::string frame{head(opcode, payload.size()).view()};
    frame.append(payload);
    return frame;
}

std::string close_frame(std::uint16_t code) {
    // Network order, as the close payload requires.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return control_frame(Opcode::close, {payload, 2});
}

Reader::Next Reader::next() {
    for (;;) {
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data()) + consumed_;
        const std::size_t available = buffer_.size() - consumed_;
        if (available < 2) break;
        const bool fin = (p[0] & 0x80) != 0;
        const auto opcode = static_cast<Opcode>(p[0] & 0x0f);
        // The three reserved bits must be zero.
        if ((p[0] & 0x70) != 0) return Failure{kProtocolError};  // no extension was agreed
        if ((p[1] & 0x80) == 0) return Failure{kProtocolError};  // every client frame is masked
        std::uint64_t length = p[1] & 0x7f;
        std::size_t at = 2;
        if (length == 126) {
            if (available < 4) break;
            length = std::uint64_t{p[2]} << 8 | p[3];
            at = 4;
        } else if (length == 127) {
            if (available < 10) break;
            length = 0;
            for (int i = 2; i < 10; ++i) length = length << 8 | p[i];
            // A 64-bit length with its top bit set is refused.
            if (length >> 63) return Failure{kProtocolError};
            at = 10;
        }
        // Opcodes 8 to 15 are control frames.
        const bool control = (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
        switch (opcode) {
            case Opcode::continuation:
            case Opcode::text:
            case Opcode::binary:
            case Opcode::close:
            case Opcode::ping:
            case Opcode::pong:
                break;
            default:
                return Failure{kProtocolError};
        }
        // Control frames may not be fragmented and may carry at most 125 bytes.
        if (control && (!fin || length > 125)) return Failure{kProtocolError};
        if (!control) {
            // A continuation is valid exactly while a message is open, and a new text or binary
            // frame is valid only when none is.
            if ((opcode == Opcode::continuation) != in_message_) return Failure{kProtocolError};
            // Refused as soon as the head announces it, before its bytes are buffered.
            if (message_.size() + length > max_message_) return Failure{kTooBig};
        }
        // The four mask bytes come before the payload. This waits until the whole frame is
        // buffered.
        if (available - at < 4 + length) break;
        const unsigned char* mask = p + at;
        const char* payload = reinterpret_cast<const char*>(p + at + 4);
        std::string unmasked(payload, static_cast<std::size_t>(length));
        // The four-byte mask repeats through the payload: byte i uses mask[i mod 4].
        for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] = static_cast<char>(unmasked[i] ^ mask[i & 3]);
        consumed_ += at + 4 + static_cast<std::size_t>(length);
        if (consumed_ == buffer_.size()) {
            buffer_ = std::string{};  // nothing in flight: an idle connection keeps no buffer
            consumed_ = 0;
        }
        if (control) {
            // An empty Close is valid. One byte is not, since a code needs two.
            if (opcode == Opcode::close && unmasked.size() >= 1) {
                if (unmasked.size() == 1 || !is_sendable_close_code(unmasked)) return Failure{kProtocolError};
                // Any reason after the code must be UTF-8.
                if (!core::utf8::is_valid(std::string_view{unmasked}.substr(2))) return Failure{kInvalidPayload};
            }
            return Message{opcode, std::move(unmasked)};
        }
        if (!in_message_) {
            message_opcode_ = opcode;
            message_ = std::move(unmasked);
        } else {
            message_.append(unmasked);
        }
        // A frame without FIN leaves the message open, and the loop keeps reading fragments.
        in_message_ = !fin;
        if (in_message_) continue;
        Message whole{message_opcode_, std::move(message_)};
        message_ = std::string{};
        // UTF-8 is checked on the joined message, because a character may span fragments.
        if (whole.opcode == Opcode::text && !core::utf8::is_valid(whole.payload)) return Failure{kInvalidPayload};
        return whole;
    }
    // A frame is still arriving; what it announces is checked above before its payload.
    if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    return NeedMore{};
}

}  // namespace corvane::server::gateway::frames
