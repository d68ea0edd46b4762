/*
 * Guesses a MIME type for uploaded bytes from their leading signatures and, for some containers,
 * from their inner structure. detect_content_type tries the predicates of the table kKinds in
 * order against one Probe over the bytes and returns the type of the first that accepts. If none
 * does, valid UTF-8 becomes "text/plain" and anything else "application/octet-stream". The
 * predicates share small readers: `at` checks bounds itself, while the integer readers rely on
 * their callers' size checks. The Probe caches a zip's entry names, so several zip predicates
 * parse the archive only once per call.
 */
#include "server/src/files/content_type.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/src/utf8.hpp"

namespace corvane::server::files {
namespace {

using namespace std::string_view_literals;

// The bytes at `offset` are `literal`.
bool at(std::string_view b, std::size_t offset, std::string_view literal) {
    // The size test comes first, so substr never sees an offset past the end: a 5-byte buffer
    // asked for "ftyp" at 4 fails on 5 < 8 before any comparison.
    return b.size() >= offset + literal.size() && b.substr(offset, literal.size()) == literal;
}
bool starts(std::string_view b, std::string_view literal) { return at(b, 0, literal); }

// Widened as unsigned, so a byte such as 0xFF is 255 in shifts and comparisons, not a negative
// char.
std::uint8_t byte(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }
// No bounds check: the caller must have made sure that i + 1 lies inside. Bytes 0x34 0x12 give
// 0x1234.
std::uint16_t u16le(std::string_view b, std::size_t i) {
    return static_cast<std::uint16_t>(byte(b, i) | byte(b, i + 1) << 8);
}
// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more shifted by 24
// stays unsigned.
std::uint32_t u32le(std::string_view b, std::size_t i) {
    return static_cast<std::uint32_t>(byte(b, i)) | static_cast<std::uint32_t>(byte(b, i + 1)) << 8 |
           static_cast<std::uint32_t>(byte(b, i + 2)) << 16 | static_cast<std::uint32_t>(byte(b, i + 3)) << 24;
}
// Big-endian, as the ISO box sizes and the class-file version are stored.
std::uint32_t u32be(std::string_view b, std::size_t i) {
    return static_cast<std::uint32_t>(byte(b, i)) << 24 | static_cast<std::uint32_t>(byte(b, i + 1)) << 16 |
           static_cast<std::uint32_t>(byte(b, i + 2)) << 8 | static_cast<std::uint32_t>(byte(b, i + 3));
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exact comparison: brands are case sensitive and may end in spaces, as in "qt  " or "M4A ".
bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), value) != options.end();
}

// ISO base media files (mp4, mov, heif, avif, m4a): an "ftyp" box first, whose brands say which.
struct Brands {
    std::string_view major;
    std::vector<std::string_view> compatible;
    // True when the major brand or any compatible brand is among `brands`.
    bool has(std::initializer_list<std::string_view> brands) const {
        return one_of(major, brands) ||
               std::any_of(compatible.begin(), compatible.end(), [&](auto c) { return one_of(c, brands); });
    }
};

// Needs the box type "ftyp" at 4 and 12 bytes for the major brand at 8..12. Bytes 12..16 are the
// minor version, so compatible brands start at 16. The loop ends at the box size in the first four
// bytes, clamped to the buffer: a box size of 24 yields brands at 16 and 20, and a size of 16 or
// less yields none.
std::optional<Brands> ftyp_brands(std::string_view b) {
    if (!at(b, 4, "ftyp") || b.size() < 12) return std::nullopt;
    Brands brands{b.substr(8, 4), {}};
    const std::size_t end = std::min<std::size_t>(b.size(), u32be(b, 0));
    for (std::size_t i = 16; i + 4 <= end; i += 4) brands.compatible.push_back(b.substr(i, 4));
    return brands;
}

// The entry names of a zip archive, from its central directory when the end record is found,
// else by walking the local headers as far as their sizes are known.
std::vector<std::string_view> zip_names(std::string_view b) {
    std::vector<std::string_view> names;
    // The end record is 22 bytes plus a comment of at most 65535, so it lies within this tail;
    // rfind takes the last match in it.
    const std::size_t tail = std::min<std::size_t>(b.size(), 22 + 65535);
    const auto end_record = b.substr(b.size() - tail).rfind("PK\x05\x06"sv);
    if (end_record != std::string_view::npos) {
        const std::size_t eocd = b.size() - tail + end_record;
        // The whole 22-byte record must fit before its fields at +10 and +16 are read.
        if (eocd + 22 <= b.size()) {
            // The central directory's offset is at +16 and the entry count at +10. A bad offset
            // simply fails the signature test below.
            std::size_t pos = u32le(b, eocd + 16);
            const std::size_t count = u16le(b, eocd + 10);
            // Stops at the count, at a missing entry signature, or when the 46-byte fixed header
            // would run past the end.
            for (std::size_t i = 0; i < count && at(b, pos, "PK\x01\x02") && pos + 46 <= b.size(); ++i) {
                // The name length is at +28; the extra field's and comment's lengths at +30 and
                // +32 move pos to the next entry.
                const std::size_t name_len = u16le(b, pos + 28);
                if (pos + 46 + name_len > b.size()) break;
                names.push_back(b.substr(pos + 46, name_len));
                pos += 46 + name_len + u16le(b, pos + 30) + u16le(b, pos + 32);
            }
            // A central directory that yields no names, for instance a wrong offset, falls through
            // to the walk of the local headers.
            if (!names.empty()) return names;
        }
    }
    // Local headers are 30 bytes: the name length is at +26, the extra length at +28, the
    // compressed size at +18. A size that jumps past the end makes `at` fail, which ends the walk.
    for (std::size_t pos = 0; at(b, pos, "PK\x03\x04") && pos + 30 <= b.size();) {
        const std::size_t name_len = u16le(b, pos + 26);
        if (pos + 30 + name_len > b.size()) break;
        names.push_back(b.substr(pos + 30, name_len));
        const std::size_t size = u32le(b, pos + 18);
        if ((u16le(b, pos + 6) & 0x8) != 0 && size == 0) break;  // size only in a trailing descriptor
        // Next header = this header + name + extra field + compressed data.
        pos += 30 + name_len + u16le(b, pos + 28) + size;
    }
    return names;
}

// Open documents, epub and OpenRaster name their type in a stored first entry "mimetype".
std::optional<std::string_view> zip_mimetype(std::string_view b) {
    // The first local header must name exactly "mimetype": a name length of 8 and those bytes at
    // 30.
    if (!starts(b, "PK\x03\x04") || b.size() < 30 || !at(b, 30, "mimetype") || u16le(b, 26) != 8) return std::nullopt;
    // The data follows the name and extra field: with no extra field, 30 + 8 = 38.
    const std::size_t data = 30 + 8 + u16le(b, 28);
    if (data > b.size()) return std::nullopt;
    // The compressed size is the length, clamped to the buffer; for a stored entry this is the
    // content itself, e.g. 20 bytes of "application/epub+zip".
    return b.substr(data, std::min<std::size_t>(u32le(b, 18), b.size() - data));
}

// Compound files (doc, xls, ppt, msi) keep their stream names in UTF-16 in the directory.
constexpr std::string_view kOle = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;
// Builds the UTF-16LE form by putting a zero byte after each ASCII char, so "Book" becomes
// "B\0o\0o\0k\0\0\0". The whole buffer is searched, not only the directory sectors.
bool ole_has_stream(std::string_view b, std::string_view ascii_name) {
    std::string utf16;
    for (char c : ascii_name) {
        utf16 += c;
        utf16 += '\0';
    }
    utf16 += std::string(2, '\0');  // the terminator: a name, not the start of a longer one
    return b.find(utf16) != std::string_view::npos;
}

// `names` is mutable, so const predicates can fill the cache at first use. detect_content_type
// makes one Probe per call, so the cache never outlives the bytes it points into.
struct Probe {
    std::string_view b;
    mutable std::optional<std::vector<std::string_view>> names;

    // Also accepts an archive that starts with an end record (empty archive) or with the spanning
    // marker.
    bool zip() const { return starts(b, "PK\x03\x04") || starts(b, "PK\x05\x06") || starts(b, "PK\x07\x08"); }
    // A buffer without a zip signature is never parsed; otherwise names are parsed once and reused
    // by later entries of the table.
    bool zip_entry(auto pred) const {
        if (!zip()) return false;
        if (!names) names = zip_names(b);
        return std::any_of(names->begin(), names->end(), pred);
    }
    bool zip_prefix(std::string_view prefix) const {
        return zip_entry([&](std::string_view n) { return n.starts_with(prefix); });
    }
    // An absent "mimetype" entry gives nullopt, which compares unequal to any type.
    bool zip_mime(std::string_view type) const { return zip_mimetype(b) == type; }
    bool ole(std::string_view stream) const { return starts(b, kOle) && ole_has_stream(b, stream); }
    // Only the major brand counts here, unlike the HEIF and AVIF entries, which also look at the
    // compatible brands.
    bool brand(std::initializer_list<std::string_view> brands) const {
        auto found = ftyp_brands(b);
        return found && one_of(found->major, brands);
    }
};

// The PE header's offset is at 0x3C. `pe <= b.size()` keeps the subtraction from wrapping, and 24
// bytes from there cover the characteristics at pe + 22, whose DLL flag is tested.
bool is_dll(std::string_view b) {
    if (!starts(b, "MZ") || b.size() < 0x40) return false;
    const std::size_t pe = u32le(b, 0x3C);
    return pe <= b.size() && b.size() - pe >= 24 && at(b, pe, "PE\0\0"sv) && (u16le(b, pe + 22) & 0x2000) != 0;
}

// Matroska and WebM differ only in the DocType of their EBML header.
bool ebml_doctype(std::string_view b, std::string_view doctype) {
    if (!starts(b, "\x1A\x45\xDF\xA3")) return false;
    // Only the first 4096 bytes are searched for the DocType element ID 0x42 0x82.
    const auto head = b.substr(0, std::min<std::size_t>(b.size(), 4096));
    const auto id = head.find("\x42\x82");
    if (id == std::string_view::npos || id + 3 > head.size()) return false;
    // The size is an EBML variable-length number: its leading zero bits give its length.
    const std::uint8_t first = byte(head, id + 2);
    // Counts the leading zero bits up to the first set bit: 0x88 gives length 1, and a first byte
    // of 0 gives 9, which is rejected.
    std::size_t length = 1;
    while (length <= 8 && (first & (0x80 >> (length - 1))) == 0) ++length;
    if (length > 8 || id + 2 + length > head.size()) return false;
    // Masks off the length marker: 0x88 & 0x7F = 8, the size of "matroska"; 0x84 gives 4, the size
    // of "webm".
    std::uint64_t size = first & (0xFF >> length);
    // Longer sizes take the following bytes big-endian.
    for (std::size_t i = 1; i < length; ++i) size = size << 8 | byte(head, id + 2 + i);
    const std::size_t start = id + 2 + length;
    // The size must equal the doc type's length, so "webm" cannot match as a prefix of a longer
    // doc type.
    return size == doctype.size() && at(head, start, doctype);
}

// 0xFF plus the top three bits of the next byte form the frame sync.
bool mp3_frame(std::string_view b) {
    if (b.size() < 2 || byte(b, 0) != 0xFF) return false;
    const std::uint8_t h = byte(b, 1);
    return (h & 0xE0) == 0xE0 && ((h >> 1) & 3) == 1 && ((h >> 3) & 3) != 1;  // layer III, a known version
}

// The info header's size is read at offset 14.
bool bmp(std::string_view b) {
    // "BM" alone is too common at the start of text; the info header's size must be a known one.
    return starts(b, "BM") && b.size() >= 18 &&
           (u32le(b, 14) == 12 || u32le(b, 14) == 40 || u32le(b, 14) == 52 || u32le(b, 14) == 56 ||
            u32le(b, 14) == 64 || u32le(b, 14) == 108 || u32le(b, 14) == 124);
}

bool eot(std::string_view b) {
    // "LP" at 34 is checked first; the version at 8 must then be one of three values.
    if (b.size() < 36 || !at(b, 34, "LP")) return false;
    const std::uint32_t version = u32le(b, 8);
    return version == 0x00010000 || version == 0x00020001 || version == 0x00020002;
}

// Leading whitespace is skipped. Letters are compared upper-cased, so "<html>" and "<HTML>" both
// match.
bool html(std::string_view b) {
    std::size_t i = 0;
    while (i < b.size() && (b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r' || b[i] == ' ')) ++i;
    static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                 "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                 "<BODY", "<BR", "<P", "<!--"};
    for (auto tag : kTags) {
        // At least one byte must follow the tag, so "<p" at the very end matches nothing, and
        // "<!--x" fails while "<!-- x" matches.
        if (b.size() < i + tag.size() + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < tag.size() && same; ++k) {
            const char c = b[i + k];
            same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) == tag[k];
        }
        // A tag name must end there, so "<pre" is no "<p" and "<about" no "<a".
        const char next = b[i + tag.size()];
        if (same && (next == ' ' || next == '>')) return true;
    }
    return false;
}

// Unlike html, this comparison is case sensitive: "<?XML" is not taken.
bool xml(std::string_view b) {
    std::size_t i = 0;
    while (i < b.size() && (b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r' || b[i] == ' ')) ++i;
    return at(b, i, "<?xml");
}

// A plain function pointer: the captureless lambdas of the table convert to it, which lets kKinds
// be constexpr.
struct Kind {
    std::string_view type;
    bool (*matches)(const Probe&);
};

// First match wins; the order puts the specific before the general wherever formats share a
// container or a prefix (epub before zip, cr2 before tif, opus before ogg, doc/xls/ppt before
// any other compound file).
constexpr Kind kKinds[] = {
    {"application/wasm", [](const Probe& p) { return starts(p.b, "\0asm\x01\0\0\0"sv); }},
    {"application/x-executable", [](const Probe& p) { return starts(p.b, "\x7F" "ELF"); }},
    {"application/vnd.microsoft.portable-executable", [](const Probe& p) { return starts(p.b, "MZ") && !is_dll(p.b); }},
    {"application/vnd.microsoft.portable-executable", [](const Probe& p) { return is_dll(p.b); }},
    // A fat Mach-O binary shares the magic; a class file has its version (45 or more) there.
    {"application/java", [](const Probe& p) { return starts(p.b, "\xCA\xFE\xBA\xBE") && p.b.size() >= 8 && u32be(p.b, 4) >= 45; }},
    {"application/x-llvm", [](const Probe& p) { return starts(p.b, "BC\xC0\xDE") || starts(p.b, "\xDE\xC0\x17\x0B"); }},
    {"application/x-mach-binary",
     [](const Probe& p) {
         // "\xCA\xFE\xBA\xBE" reaches here only when the java entry above found a version below
         // 45, or fewer than 8 bytes.
         return starts(p.b, "\xFE\xED\xFA\xCE") || starts(p.b, "\xFE\xED\xFA\xCF") || starts(p.b, "\xCE\xFA\xED\xFE") ||
                starts(p.b, "\xCF\xFA\xED\xFE") || starts(p.b, "\xCA\xFE\xBA\xBE");
     }},
    {"application/vnd.android.dex",
     [](const Probe& p) { return starts(p.b, "dex\n") && p.b.size() >= 8 && is_digit(p.b[4]) && is_digit(p.b[5]) && is_digit(p.b[6]) && p.b[7] == '\0'; }},
    {"application/vnd.android.dey",
     [](const Probe& p) { return starts(p.b, "dey\n") && p.b.size() >= 8 && is_digit(p.b[4]) && is_digit(p.b[5]) && is_digit(p.b[6]) && p.b[7] == '\0'; }},
    {"application/x-x509-ca-cert", [](const Probe& p) { return starts(p.b, "\x30\x82"); }},
    {"application/x-executable", [](const Probe& p) { return starts(p.b, "\x4C\x01") || starts(p.b, "\x64\x86"); }},
    {"application/x-x509-ca-cert",
     [](const Probe& p) {
         // The PEM forms; the DER form "\x30\x82" was tried above.
         return starts(p.b, "-----BEGIN CERTIFICATE-----") || starts(p.b, "-----BEGIN TRUSTED CERTIFICATE-----") ||
                starts(p.b, "-----BEGIN X509 CERTIFICATE-----");
     }},
    {"application/x-qemu-disk", [](const Probe& p) { return starts(p.b, "QFI\xFB"); }},
    {"application/epub+zip", [](const Probe& p) { return p.zip_mime("application/epub+zip"); }},
    {"application/x-mobipocket-ebook", [](const Probe& p) { return at(p.b, 60, "BOOKMOBI"); }},
    {"image/jpeg", [](const Probe& p) { return starts(p.b, "\xFF\xD8\xFF"); }},
    {"image/jp2", [](const Probe& p) { return starts(p.b, "\0\0\0\x0CjP  \r\n\x87\n"sv); }},
    {"image/png", [](const Probe& p) { return starts(p.b, "\x89PNG\r\n\x1A\n"); }},
    {"image/gif", [](const Probe& p) { return starts(p.b, "GIF87a") || starts(p.b, "GIF89a"); }},
    {"image/webp", [](const Probe& p) { return starts(p.b, "RIFF") && at(p.b, 8, "WEBP"); }},
    {"image/x-canon-cr2", [](const Probe& p) { return starts(p.b, "II*\0"sv) && at(p.b, 8, "CR\x02"); }},
    {"image/tiff", [](const Probe& p) { return starts(p.b, "II*\0"sv) || starts(p.b, "MM\0*"sv); }},
    {"image/bmp", [](const Probe& p) { return bmp(p.b); }},
    {"image/vnd.ms-photo", [](const Probe& p) { return starts(p.b, "II\xBC"); }},
    {"image/vnd.adobe.photoshop", [](const Probe& p) { return starts(p.b, "8BPS"); }},
    {"image/vnd.microsoft.icon", [](const Probe& p) { return starts(p.b, "\0\0\x01\0"sv) && !at(p.b, 4, "ftyp"); }},
    {"image/heif",
     [](const Probe& p) {
         // HEIF comes before AVIF in the table. A file with major "mif1" and compatible "avif" is
         // rejected here and taken by the next entry.
         auto brands = ftyp_brands(p.b);
         if (!brands) return false;
         // These major brands are HEIF whatever the compatible list says.
         if (one_of(brands->major, {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs"})) return true;
         // The generic image brands are HEIF unless the file also claims AVIF.
         return one_of(brands->major, {"mif1", "msf1"}) && !brands->has({"avif", "avis"});
     }},
    {"image/avif",
     [](const Probe& p) {
         // Accepts major "avif"/"avis", or generic "mif1"/"msf1" with an AVIF compatible brand.
         auto brands = ftyp_brands(p.b);
         return brands && (one_of(brands->major, {"avif", "avis"}) ||
                           (one_of(brands->major, {"mif1", "msf1"}) && brands->has({"avif", "avis"})));
     }},
    {"image/jxl", [](const Probe& p) { return starts(p.b, "\xFF\x0A") || starts(p.b, "\0\0\0\x0CJXL \r\n\x87\n"sv); }},
    {"image/openraster", [](const Probe& p) { return p.zip_mime("image/openraster"); }},
    {"image/vnd.djvu", [](const Probe& p) { return starts(p.b, "AT&TFORM") && (at(p.b, 12, "DJVU") || at(p.b, 12, "DJVM") || at(p.b, 12, "DJVI")); }},
    {"image/vnd.dwg", [](const Probe& p) { return starts(p.b, "AC10") && p.b.size() >= 6 && is_digit(p.b[4]) && is_digit(p.b[5]); }},
    // Only brands of plain mp4: the audio, m4v, QuickTime and image brands have kinds of their own.
    {"video/mp4",
     [](const Probe& p) {
         // Only the major brand is checked, so a file with major "M4A " passes here and is taken
         // by audio/m4a below.
         return p.brand({"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "iso8", "iso9", "mp41", "mp42", "mp71", "avc1",
                         "dash", "MSNV", "mmp4", "f4v ", "F4V ", "F4P "});
     }},
    {"video/x-m4v", [](const Probe& p) { return p.brand({"M4V ", "M4VH", "M4VP"}); }},
    {"video/x-matroska", [](const Probe& p) { return ebml_doctype(p.b, "matroska"); }},
    {"video/webm", [](const Probe& p) { return ebml_doctype(p.b, "webm"); }},
    {"video/quicktime",
     [](const Probe& p) {
         // QuickTime files may have no ftyp box; a first atom of type moov, mdat, wide or pnot at
         // offset 4 marks them too.
         return p.brand({"qt  "}) || at(p.b, 4, "moov") || at(p.b, 4, "mdat") || at(p.b, 4, "wide") ||
                at(p.b, 4, "pnot");
     }},
    {"video/x-msvideo", [](const Probe& p) { return starts(p.b, "RIFF") && at(p.b, 8, "AVI "); }},
    {"video/x-ms-wmv", [](const Probe& p) { return starts(p.b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv); }},
    {"video/mpeg", [](const Probe& p) { return starts(p.b, "\0\0\x01\xBA"sv) || starts(p.b, "\0\0\x01\xB3"sv); }},
    {"video/x-flv", [](const Probe& p) { return starts(p.b, "FLV\x01"); }},
    {"audio/midi", [](const Probe& p) { return starts(p.b, "MThd"); }},
    {"audio/mpeg", [](const Probe& p) { return starts(p.b, "ID3") || mp3_frame(p.b); }},
    {"audio/m4a", [](const Probe& p) { return p.brand({"M4A ", "M4B ", "M4P "}); }},
    {"audio/opus", [](const Probe& p) { return starts(p.b, "OggS") && at(p.b, 28, "OpusHead"); }},
    {"audio/ogg", [](const Probe& p) { return starts(p.b, "OggS"); }},
    {"audio/x-flac", [](const Probe& p) { return starts(p.b, "fLaC"); }},
    {"audio/x-wav", [](const Probe& p) { return starts(p.b, "RIFF") && at(p.b, 8, "WAVE"); }},
    {"audio/amr", [](const Probe& p) { return starts(p.b, "#!AMR"); }},
    {"audio/aac",
     [](const Probe& p) { return starts(p.b, "ADIF") || (p.b.size() >= 2 && byte(p.b, 0) == 0xFF && (byte(p.b, 1) & 0xF6) == 0xF0); }},
    {"audio/x-aiff", [](const Probe& p) { return starts(p.b, "FORM") && (at(p.b, 8, "AIFF") || at(p.b, 8, "AIFC")); }},
    {"audio/x-dsf", [](const Probe& p) { return starts(p.b, "DSD "); }},
    {"audio/x-ape", [](const Probe& p) { return starts(p.b, "MAC "); }},
    {"application/font-woff", [](const Probe& p) { return starts(p.b, "wOFF"); }},
    {"application/font-woff", [](const Probe& p) { return starts(p.b, "wOF2"); }},
    {"application/font-sfnt", [](const Probe& p) { return starts(p.b, "\0\x01\0\0\0"sv) || starts(p.b, "true"); }},
    {"application/font-sfnt", [](const Probe& p) { return starts(p.b, "OTTO"); }},
    {"application/msword", [](const Probe& p) { return p.ole("WordDocument"); }},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](const Probe& p) { return p.zip_prefix("word/"); }},
    {"application/vnd.ms-excel", [](const Probe& p) { return p.ole("Workbook") || p.ole("Book"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", [](const Probe& p) { return p.zip_prefix("xl/"); }},
    {"application/vnd.ms-powerpoint", [](const Probe& p) { return p.ole("PowerPoint Document"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](const Probe& p) { return p.zip_prefix("ppt/"); }},
    {"application/vnd.oasis.opendocument.text", [](const Probe& p) { return p.zip_mime("application/vnd.oasis.opendocument.text"); }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](const Probe& p) { return p.zip_mime("application/vnd.oasis.opendocument.spreadsheet"); }},
    {"application/vnd.oasis.opendocument.presentation",
     [](const Probe& p) { return p.zip_mime("application/vnd.oasis.opendocument.presentation"); }},
    // An epub whose "mimetype" entry is not stored first still carries its container description.
    {"application/epub+zip",
     [](const Probe& p) {
         // Both entries must be present. The second call reuses the names the first one cached in
         // the Probe.
         return p.zip_entry([](std::string_view n) { return n == "META-INF/container.xml"; }) &&
                p.zip_entry([](std::string_view n) { return n == "mimetype"; });
     }},
    {"application/zip", [](const Probe& p) { return p.zip(); }},
    {"application/x-tar", [](const Probe& p) { return at(p.b, 257, "ustar"); }},
    {"application/x-par2", [](const Probe& p) { return starts(p.b, "PAR2\0PKT"sv); }},
    {"application/vnd.rar", [](const Probe& p) { return starts(p.b, "Rar!\x1A\x07\x00"sv) || starts(p.b, "Rar!\x1A\x07\x01\x00"sv); }},
    {"application/gzip", [](const Probe& p) { return starts(p.b, "\x1F\x8B\x08"); }},
    {"application/x-bzip2", [](const Probe& p) { return starts(p.b, "BZh"); }},
    {"application/vnd.bzip3", [](const Probe& p) { return starts(p.b, "BZ3v1"); }},
    {"application/x-7z-compressed", [](const Probe& p) { return starts(p.b, "7z\xBC\xAF\x27\x1C"); }},
    {"application/x-xz", [](const Probe& p) { return starts(p.b, "\xFD" "7zXZ\0"sv); }},
    {"application/pdf", [](const Probe& p) { return starts(p.b, "%PDF"); }},
    {"application/x-shockwave-flash",
     [](const Probe& p) { return (starts(p.b, "FWS") || starts(p.b, "CWS") || starts(p.b, "ZWS")) && p.b.size() >= 4 && byte(p.b, 3) >= 1 && byte(p.b, 3) <= 60; }},
    {"application/rtf", [](const Probe& p) { return starts(p.b, "{\\rtf"); }},
    {"application/octet-stream", [](const Probe& p) { return eot(p.b); }},
    {"application/postscript", [](const Probe& p) { return starts(p.b, "%!"); }},
    {"application/vnd.sqlite3", [](const Probe& p) { return starts(p.b, "SQLite format 3\0"sv); }},
    {"application/x-nintendo-nes-rom", [](const Probe& p) { return starts(p.b, "NES\x1A"); }},
    {"application/x-google-chrome-extension", [](const Probe& p) { return starts(p.b, "Cr24"); }},
    {"application/vnd.ms-cab-compressed", [](const Probe& p) { return starts(p.b, "MSCF") || starts(p.b, "ISc("); }},
    {"application/vnd.debian.binary-package", [](const Probe& p) { return starts(p.b, "!<arch>\ndebian-binary"); }},
    {"application/x-unix-archive", [](const Probe& p) { return starts(p.b, "!<arch>\n"); }},
    {"application/x-compress", [](const Probe& p) { return starts(p.b, "\x1F\x9D") || starts(p.b, "\x1F\xA0"); }},
    {"application/x-lzip", [](const Probe& p) { return starts(p.b, "LZIP"); }},
    {"application/x-rpm", [](const Probe& p) { return starts(p.b, "\xED\xAB\xEE\xDB"); }},
    {"application/dicom", [](const Probe& p) { return at(p.b, 128, "DICM"); }},
    {"application/zstd", [](const Probe& p) { return starts(p.b, "\x28\xB5\x2F\xFD"); }},
    {"application/x-lz4", [](const Probe& p) { return starts(p.b, "\x04\x22\x4D\x18"); }},
    {"application/x-ole-storage", [](const Probe& p) { return starts(p.b, kOle); }},
    {"application/x-cpio",
     [](const Probe& p) {
         return starts(p.b, "070707") || starts(p.b, "070701") || starts(p.b, "070702") || starts(p.b, "\xC7\x71") ||
                starts(p.b, "\x71\xC7");
     }},
    {"text/html", [](const Probe& p) { return html(p.b); }},
    {"text/xml", [](const Probe& p) { return xml(p.b); }},
    {"text/x-shellscript", [](const Probe& p) { return starts(p.b, "#!"); }},
};

}  // namespace

// An empty input is valid and returns true, so detect_content_type calls zero bytes "text/plain".
bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Eight ASCII bytes at a time: most text is ASCII, and this check reads all of it.
        if (end - p >= 8) {
            // memcpy reads eight bytes without any alignment requirement; one set high bit sends
            // the loop to the byte-by-byte path.
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        // A result of 0 ends the check as invalid; otherwise the whole sequence is skipped.
        const std::size_t length = core::utf8::sequence_length(p, end);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

// Order matters: the first accepting entry wins, so a zip that holds "word/" entries is reported
// as a Word document, not as "application/zip".
std::string_view detect_content_type(std::string_view bytes) {
    // Starts with an empty name cache, filled only if a zip predicate runs.
    const Probe probe{bytes, std::nullopt};
    for (const auto& kind : kKinds) {
        if (kind.matches(probe)) return kind.type;
    }
    // Reached only when no table entry matched; then text or binary is decided by UTF-8 validity
    // alone.
    return is_valid_utf8(bytes) ? "text/plain" : "application/octet-stream";
}

}  // namespace corvane::server::files
