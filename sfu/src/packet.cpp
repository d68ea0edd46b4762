/*
 * Converts voice datagrams to and from SfuPacket: parse checks size, then version and type from
 * the first byte, then the minimum length of that type, and only then reads fields big-endian
 * through Reader; encode writes the header byte and the same fields in the same order through
 * Writer. Audio and video payloads are the rest of the datagram, taken as a view without copying.
 */
#include "sfu/src/packet.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::sfu {
namespace {

// Minimum length per type, indexed by type - 1.
constexpr std::size_t kMinLength[] = {17, 5, 12, 13, 13, 1, 19, 6};
// Audio header: type byte 1 + sender 4 + 2 + 4 + 1 = 12, equal to its minimum length, so an audio
// datagram may carry an empty payload.
constexpr std::size_t kAudioHeaderBytes = 12;
// Video header: 1 + sender 4 + stream 1 + 4 + 4 + 1 + 2 + 2 = 19, again the minimum length.
constexpr std::size_t kVideoHeaderBytes = 19;

// Reads big-endian fields front to back; the caller has checked the length beforehand.
class Reader {
public:
    explicit Reader(Bytes bytes) : bytes_(bytes) {}
    // No bounds check: parse reads only after the length check guarantees every fixed field.
    std::uint8_t u8() { return bytes_[pos_++]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(read(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
    std::uint64_t u64() { return read(8); }
    Bytes rest() const { return bytes_.subspan(pos_); }
    void copy(std::span<std::uint8_t> out) {
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
        pos_ += out.size();
    }

private:
    // Accumulates bytes most significant first, e.g. 0x01 0x02 read with width 2 gives 0x0102.
    std::uint64_t read(std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes_[pos_++];
        return v;
    }
    Bytes bytes_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    explicit Writer(std::size_t size) { out_.reserve(size); }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { write(v, 2); }
    void u32(std::uint32_t v) { write(v, 4); }
    void u64(std::uint64_t v) { write(v, 8); }
    void bytes(Bytes b) { out_.insert(out_.end(), b.begin(), b.end()); }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    void write(std::uint64_t v, int width) {
        // Emits the most significant byte first, mirroring Reader::read, so u16 0x0102 writes 0x01
        // then 0x02.
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    std::vector<std::uint8_t> out_;
};

// Top two bits carry the version, low six the type; with version 1 the Audio index 2 gives 0x40 |
// 3 = 0x43.
std::uint8_t header_byte(std::size_t index) {
    return static_cast<std::uint8_t>(kProtocolVersion << 6 | (index + 1));
}

}  // namespace

bool same_bytes(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

std::string to_string(const PacketError& error) {
    switch (error.kind) {
        case PacketErrorKind::empty: return "Empty";
        case PacketErrorKind::version: return fmt::format("Version({})", error.value);
        case PacketErrorKind::unknown_type: return fmt::format("UnknownType({})", error.value);
        case PacketErrorKind::truncated: return "Truncated";
        case PacketErrorKind::too_large: return "TooLarge";
    }
    // Reached only for a kind value outside the enum's named ones.
    return "?";
}

core::Result<SfuPacket, PacketError> SfuPacket::parse(Bytes datagram) {
    using core::Err;
    // Length first: an oversized datagram is refused whatever its header says.
    if (datagram.size() > kMaxDatagramBytes) return Err{PacketError{PacketErrorKind::too_large}};
    if (datagram.empty()) return Err{PacketError{PacketErrorKind::empty}};
    const std::uint8_t version = datagram[0] >> 6;
    if (version != kProtocolVersion) return Err{PacketError{PacketErrorKind::version, version}};
    const std::uint8_t type = datagram[0] & 0x3F;
    // Six bits allow types up to 63, but only 1 to 8 exist; type 0 is refused too.
    if (type == 0 || type > 8) return Err{PacketError{PacketErrorKind::unknown_type, type}};
    // kMinLength holds the header byte plus every fixed field, e.g. Ping is 1 + 4 + 8 = 13 and Bye
    // is just its header byte.
    if (datagram.size() < kMinLength[type - 1]) return Err{PacketError{PacketErrorKind::truncated}};

    Reader r{datagram};
    // Skips the header byte already decoded above.
    r.u8();
    switch (type) {
        case 1: {
            Hello h;
            r.copy(h.ticket);
            return SfuPacket{h};
        }
        case 2: return SfuPacket{HelloAck{r.u32()}};
        case 3: {
            Audio a;
            a.sender = r.u32();
            a.opaque16 = r.u16();
            a.opaque32 = r.u32();
            a.opaque8 = r.u8();
            // The payload may be empty; it spans from byte 12 to the datagram's end.
            a.payload = r.rest();
            return SfuPacket{a};
        }
        case 4: {
            Ping p;
            p.echo_id = r.u32();
            p.echo_data = r.u64();
            return SfuPacket{p};
        }
        case 5: {
            Pong p;
            p.echo_id = r.u32();
            p.echo_data = r.u64();
            return SfuPacket{p};
        }
        case 6: return SfuPacket{Bye{}};
        case 7: {
            Video v;
            v.sender = r.u32();
            v.stream = r.u8();
            v.opaque32a = r.u32();
            v.opaque32b = r.u32();
            v.opaque8 = r.u8();
            v.opaque16a = r.u16();
            v.opaque16b = r.u16();
            v.payload = r.rest();
            return SfuPacket{v};
        }
        // Only type 8 reaches here, since the checks above limit type to 1 to 8.
        default: {
            KeyframeRequest k;
            k.target = r.u32();
            k.stream = r.u8();
            return SfuPacket{k};
        }
    }
}

std::vector<std::uint8_t> SfuPacket::encode() const {
    const std::size_t index = value.index();
    // The variant index is the wire type minus one, so kMinLength gives the exact size of
    // fixed-length packets; audio and video add their payload.
    std::size_t size = kMinLength[index];
    if (const auto* a = std::get_if<Audio>(&value)) size = kAudioHeaderBytes + a->payload.size();
    if (const auto* v = std::get_if<Video>(&value)) size = kVideoHeaderBytes + v->payload.size();

    Writer w{size};
    w.u8(header_byte(index));
    struct Fields {
        Writer& w;
        void operator()(const Hello& h) { w.bytes(h.ticket); }
        void operator()(const HelloAck& h) { w.u32(h.participant); }
        void operator()(const Audio& a) {
            w.u32(a.sender);
            w.u16(a.opaque16);
            w.u32(a.opaque32);
            w.u8(a.opaque8);
            w.bytes(a.payload);
        }
        void operator()(const Ping& p) {
            w.u32(p.echo_id);
            w.u64(p.echo_data);
        }
        void operator()(const Pong& p) {
            w.u32(p.echo_id);
            w.u64(p.echo_data);
        }
        void operator()(const Bye&) {}
        void operator()(const Video& v) {
            w.u32(v.sender);
            w.u8(v.stream);
            w.u32(v.opaque32a);
            w.u32(v.opaque32b);
            w.u8(v.opaque8);
            w.u16(v.opaque16a);
            w.u16(v.opaque16b);
            w.bytes(v.payload);
        }
        void operator()(const KeyframeRequest& k) {
            w.u32(k.target);
            w.u8(k.stream);
        }
    };
    std::visit(Fields{w}, value);
    return w.take();
}

}  // namespace corvane::sfu
