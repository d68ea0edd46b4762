// The gateway's frame reader, driven as a connection drives it: bytes fed as they come off the
// socket, messages taken until it needs more, refuses, or the client closed. Each input is read
// twice, once fed whole and once in pieces, and checked against a decoder of client frames of its
// own, written apart from the reader so that the two do not share a mistake.
//
// Input: byte 0 chooses the message limit (even: 65536, as the gateway serves; odd: byte 0 / 2,
// so a few bytes reach it), byte 1 the piece sizes (its low and high nibble index kPieces, used in
// turn), and the rest is what the client sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/src/gateway/frames.hpp"

namespace {

namespace frames = corvane::server::gateway::frames;
using frames::Reader;

constexpr std::size_t kServedLimit = 65536;
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
// One byte at a time, odd sizes that split heads and mask keys everywhere, sizes around a
// control frame, and the reads the gateway makes.
constexpr std::size_t kPieces[16] = {1, 2, 3, 4, 5, 7, 9, 14, 31, 64, 125, 131, 1024, 4096, 65550, kWhole};

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "frame reader: %s\n", what);
    std::abort();
}

void require(bool holds, const char* what) {
    if (!holds) violated(what);
}

struct Message {
    unsigned opcode;
    std::string payload;
    bool operator==(const Message&) const = default;
};

enum class End { need_more, closed, refused };

// ---- The decoder the reader is held against ----

// Well-formed UTF-8, decoded to scalar values: no overlong form, no surrogate, nothing past
// U+10FFFF, no sequence cut off at the end.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t scalar;
        std::uint32_t smallest;
        if ((lead & 0xe0) == 0xc0) {
            extra = 1, scalar = lead & 0x1f, smallest = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2, scalar = lead & 0x0f, smallest = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3, scalar = lead & 0x07, smallest = 0x10000;
        } else {
            return false;  // a continuation byte where a character should start, or 0xf8 and up
        }
        if (text.size() - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            scalar = scalar << 6 | (next & 0x3f);
        }
        if (scalar < smallest || scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) return false;
        i += 1 + extra;
    }
    return true;
}

// Close codes a client may send: the defined ones and those registered since (1012 to 1014),
// and the ranges for libraries and applications. 1004 is reserved, 1005, 1006 and 1015 only
// name a missing or failed close locally, and the rest below 3000 is not assigned.
bool is_sendable_close_code(unsigned code) {
    if (code >= 3000 && code <= 4999) return true;
    if (code < 1000 || code > 1014) return false;
    return code != 1004 && code != 1005 && code != 1006;
}

struct Decoded {
    std::vector<Message> messages;
    std::vector<std::size_t> message_ends;  // where the frame that completed each message ends
    std::vector<std::size_t> frame_ends;    // the end of every frame taken whole, ascending
    End end = End::need_more;
    std::uint16_t code = 0;
    // Refused from a frame head that is not all there yet (up to its mask key): a reader that
    // waits for the whole head before it refuses is right as well.
    bool head_incomplete = false;
};

Decoded decode(std::string_view in, std::size_t limit) {
    Decoded out;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    std::size_t pos = 0;
    std::optional<unsigned> joining;  // the opcode of a fragmented message under way
    std::string joined;
    const auto refuse = [&](std::uint16_t code, std::size_t head_size) {
        out.end = End::refused;
        out.code = code;
        out.head_incomplete = in.size() - pos < head_size;
        return out;
    };
    while (pos < in.size()) {
        const std::size_t left = in.size() - pos;
        const unsigned b0 = at(pos);
        const bool fin = (b0 & 0x80) != 0;
        const unsigned opcode = b0 & 0x0f;
        const bool control = opcode >= 8;
        const bool known = opcode <= 2 || (opcode >= 8 && opcode <= 10);
        // Without an agreed extension every reserved bit is 0; a control frame is never split;
        // a continuation comes only inside a fragmented message, and a new message never does.
        bool broken = (b0 & 0x70) != 0 || !known || (control && !fin) ||
                      (!control && (opcode == 0) != joining.has_value());
        if (left < 2) {
            if (broken) return refuse(frames::kProtocolError, kWhole);
            break;
        }
        const unsigned b1 = at(pos + 1);
        const bool masked = (b1 & 0x80) != 0;
        const unsigned short_length = b1 & 0x7f;
        const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        const std::size_t head_size = 2 + extended + (masked ? 4 : 0);
        if (broken || !masked) return refuse(frames::kProtocolError, head_size);  // a client masks every frame
        if (left < 2 + extended) break;
        // Longer length forms than needed are taken, for control frames too: the length is just
        // as clear, and the reader, like most, does not insist on the shortest. What counts
        // is the length itself: at most 125 for a control frame, and never the top bit.
        std::uint64_t length = short_length;
        if (extended > 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) length = length << 8 | at(pos + 2 + i);
        }
        if ((length >> 63) || (control && length > 125)) return refuse(frames::kProtocolError, head_size);
        // Only a frame that keeps the protocol is measured: one that breaks it is refused as such,
        // however long. The limit holds for the whole message, so fragments count together.
        if (!control && joined.size() + length > limit) return refuse(frames::kTooBig, head_size);
        if (left < head_size || left - head_size < length) break;

        const std::size_t key = pos + 2 + extended;
        std::string payload;
        for (std::size_t i = 0; i < length; ++i) payload.push_back(static_cast<char>(at(key + 4 + i) ^ at(key + i % 4)));
        const std::size_t end = pos + head_size + static_cast<std::size_t>(length);
        if (control) {
            if (opcode == 8 && !payload.empty()) {
                if (payload.size() < 2) return refuse(frames::kProtocolError, 0);
                const unsigned code = static_cast<unsigned>(static_cast<unsigned char>(payload[0])) << 8 |
                                      static_cast<unsigned char>(payload[1]);
                if (!is_sendable_close_code(code)) return refuse(frames::kProtocolError, 0);
                if (!is_utf8(std::string_view{payload}.substr(2))) return refuse(frames::kInvalidPayload, 0);
            }
            out.messages.push_back({opcode, std::move(payload)});
            out.message_ends.push_back(end);
            out.frame_ends.push_back(end);
            if (opcode == 8) {
                out.end = End::closed;
                return out;
            }
        } else {
            if (!joining) joining = opcode;
            joined += payload;
            if (fin) {
                if (*joining == 1 && !is_utf8(joined)) return refuse(frames::kInvalidPayload, 0);
                out.messages.push_back({*joining, std::move(joined)});
                out.message_ends.push_back(end);
                joining.reset();
                joined.clear();
            }
            out.frame_ends.push_back(end);
        }
        pos = end;
    }
    return out;
}

// ---- The reader, fed as the gateway feeds it ----

struct Run {
    std::vector<Message> messages;
    End end = End::need_more;
    std::uint16_t code = 0;
    bool buffered = false;  // has_buffered() once every byte was fed, when the run got that far
};

// The end of the last whole frame within the first `fed` bytes.
std::size_t last_frame_end(const Decoded& model, std::size_t fed) {
    const auto after = std::upper_bound(model.frame_ends.begin(), model.frame_ends.end(), fed);
    return after == model.frame_ends.begin() ? 0 : *(after - 1);
}

Run drive(std::string_view in, std::size_t limit, std::size_t piece_a, std::size_t piece_b, const Decoded& model) {
    Reader reader{limit};
    Run run;
    std::size_t fed = 0;
    for (bool first = true;; first = !first) {
        const std::size_t piece = std::min(first ? piece_a : piece_b, in.size() - fed);
        reader.feed(in.substr(fed, piece));
        fed += piece;
        for (;;) {
            auto next = reader.next();
            if (std::holds_alternative<Reader::NeedMore>(next)) {
                require(reader.has_buffered() == (fed > last_frame_end(model, fed)),
                        "has_buffered() disagrees with the bytes after the last whole frame");
                break;
            }
            if (const auto* failure = std::get_if<Reader::Failure>(&next)) {
                run.end = End::refused;
                run.code = failure->code;
                return run;
            }
            auto& message = std::get<Reader::Message>(next);
            const auto opcode = static_cast<unsigned>(message.opcode);
            const bool control = opcode == 8 || opcode == 9 || opcode == 10;
            require(control || opcode == 1 || opcode == 2, "a message with an opcode it may not have");
            require(!control || message.payload.size() <= 125, "a control payload over 125 bytes");
            require(control || message.payload.size() <= limit, "a data message over the limit");
            const std::size_t k = run.messages.size();
            require(k < model.messages.size(), "a message the decoder does not find");
            require(model.messages[k] == Message{opcode, message.payload}, "a message other than the decoder's");
            require(reader.has_buffered() == (fed > model.message_ends[k]),
                    "has_buffered() disagrees with the bytes after the message's last frame");
            run.messages.push_back({opcode, std::move(message.payload)});
            if (opcode == 8) {  // the gateway reads nothing after a Close
                run.end = End::closed;
                return run;
            }
        }
        if (fed == in.size()) {
            run.buffered = reader.has_buffered();
            return run;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = (data[0] & 1) != 0 ? data[0] >> 1 : kServedLimit;
    const std::size_t piece_a = kPieces[data[1] & 0x0f];
    const std::size_t piece_b = kPieces[data[1] >> 4];
    const std::string_view in{reinterpret_cast<const char*>(data) + 2, size - 2};

    const Decoded model = decode(in, limit);
    const Run whole = drive(in, limit, kWhole, kWhole, model);
    const Run pieces = drive(in, limit, piece_a, piece_b, model);

    require(pieces.messages == whole.messages, "fed in pieces, other messages than fed whole");
    require(pieces.end == whole.end && pieces.code == whole.code, "fed in pieces, another end than fed whole");
    // After a Close what is buffered depends on how much had arrived; it was checked on the way.
    require(whole.end != End::need_more || pieces.buffered == whole.buffered,
            "fed in pieces, other bytes left than fed whole");

    require(whole.messages.size() == model.messages.size(), "fewer messages than the decoder finds");
    switch (model.end) {
        case End::need_more:
            require(whole.end == End::need_more, "refused or closed where the decoder waits for more");
            break;
        case End::closed:
            require(whole.end == End::closed, "the client's Close did not end the reading");
            break;
        case End::refused:
            if (whole.end == End::refused) {
                require(whole.code == model.code, "refused with another close code than the decoder");
            } else {
                require(whole.end == End::need_more && model.head_incomplete,
                        "not refused where the decoder refuses");
            }
            break;
    }
    return 0;
}
