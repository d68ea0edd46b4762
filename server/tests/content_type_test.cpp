/*
 * Checks detect_content_type, which maps a byte buffer to a MIME type string. Small builders
 * assemble minimal samples: integer encoders in both byte orders, a stored zip, an ftyp box, a
 * RIFF header, a compound-file header, an EBML header and a PE stub. A single table pairs each
 * sample with its expected type, and its test name states that the first matching rule wins where
 * signatures overlap. Bytes that match no signature come out as text/plain when valid UTF-8 and as
 * application/octet-stream otherwise, and the last test shows the whole buffer is checked.
 */
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "server/src/files/content_type.hpp"

namespace corvane::server::files {
namespace {

using namespace std::string_literals;

// Writes the low byte first, so le16(0x1234) gives "\x34\x12". le32 joins two such halves, low
// half first, and be32 writes the high byte first, so be32(20) gives three zero bytes and then
// 0x14.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A zip with stored entries, local headers first and a central directory after, as archivers
// write them.
std::string zip(std::initializer_list<std::pair<std::string, std::string>> entries) {
    // Entries are stored uncompressed, so the compressed and uncompressed sizes are equal and the
    // CRC is left at zero. The count is 16-bit and name lengths are cut to 16 bits.
    std::string out, central;
    std::uint16_t count = 0;
    for (const auto& [name, content] : entries) {
        // Taken before the entry is appended, so the central record points at this entry's own
        // local header.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto size = static_cast<std::uint32_t>(content.size());
        out += "PK\x03\x04"s + le16(20) + le16(0) + le16(0) + le32(0) + le32(0) + le32(size) + le32(size) +
               le16(static_cast<std::uint16_t>(name.size())) + le16(0) + name + content;
        central += "PK\x01\x02"s + le16(20) + le16(20) + le16(0) + le16(0) + le32(0) + le32(0) + le32(size) +
                   le32(size) + le16(static_cast<std::uint16_t>(name.size())) + le16(0) + le16(0) + le16(0) + le16(0) +
                   le32(0) + le32(offset) + name;
        ++count;
    }
    // The central directory starts right after the last entry's data. The end record stores this
    // offset together with the directory's size and the entry count.
    const auto central_at = static_cast<std::uint32_t>(out.size());
    out += central;
    out += "PK\x05\x06"s + le16(0) + le16(0) + le16(count) + le16(count) +
           le32(static_cast<std::uint32_t>(central.size())) + le32(central_at) + le16(0);
    return out;
}

// Builds the type, the major brand, a zero minor version and the compatible brands, then prefixes
// a length that counts itself. For ftyp("qt  ", {"qt  "}) the box is 16 bytes, so the prefix is
// be32(20).
std::string ftyp(std::string major, std::initializer_list<std::string> compatible) {
    std::string box = "ftyp" + major + be32(0);
    for (const auto& brand : compatible) box += brand;
    return be32(static_cast<std::uint32_t>(box.size() + 4)) + box;
}

// The size field is a fixed 100 and does not match the sample's real length.
std::string riff(std::string form) { return "RIFF"s + le32(100) + form; }

// A compound file's header and a directory entry holding one stream name in UTF-16.
std::string ole(std::string_view stream) {
    // Eight signature bytes plus 504 zeros put the stream name at offset 512. Each character is
    // followed by a zero byte, and two more zero bytes end the name.
    std::string out = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(504, '\0');
    for (char c : stream) out += std::string{c, '\0'};
    return out + std::string(2, '\0');
}

// Zero padding places the marker at the given offset: 60 for the ebook sample, 128 for the medical
// image and 257 for tar.
std::string at_offset(std::size_t offset, std::string bytes) { return std::string(offset, '\0') + bytes; }

std::string ebml(std::string doctype) {
    // The doctype length shares one byte with the high bit, so a doctype must be shorter than 128
    // bytes.
    return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82"s + static_cast<char>(0x80 | doctype.size()) + doctype;
}

// "MZ" plus 0x3A zeros is 0x3C bytes, so the little-endian 0x40 sits at offset 0x3C and points at
// "PE\0\0", which starts at 0x40. The characteristics field follows 18 zero bytes later. The exe
// and dll samples differ only in that field and expect the same type.
std::string pe(std::uint16_t characteristics) {
    std::string out = "MZ" + std::string(0x3A, '\0') + le32(0x40);
    return out + "PE\0\0"s + std::string(18, '\0') + le16(characteristics);
}

// Puts the mimetype entry first and its content after it, in the order the detector is shown
// reading it.
std::string odf(std::string type) { return zip({{"mimetype", type}, {"content.xml", "<office/>"}}); }

// kind only labels a failure. bytes is an owning string because many samples contain NULs and are
// built with the s suffix or by the helpers.
struct DetectCase {
    std::string_view kind;
    std::string bytes;
    std::string_view type;
};

// Overlapping cases fix precedence. The fat Mach-O sample shares its first four bytes with the
// class sample and differs only after them. The cr2 sample is a tiff that must not fall through to
// image/tiff. An epub is still found with its mimetype entry second. An ODF template falls back to
// plain zip. Text that merely starts like a bitmap or a <p tag is plain text. The final three
// samples break UTF-8 with an invalid byte, a truncated sequence and an overlong form.
const DetectCase kCases[] = {
    {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
    {"elf", "\x7F" "ELF\x02\x01\x01"s, "application/x-executable"},
    {"exe", pe(0x0102), "application/vnd.microsoft.portable-executable"},
    {"dos exe", "MZ\x90\0"s, "application/vnd.microsoft.portable-executable"},
    {"dll", pe(0x2102), "application/vnd.microsoft.portable-executable"},
    {"class", "\xCA\xFE\xBA\xBE\0\0\0\x34"s, "application/java"},
    {"bc", "BC\xC0\xDE\x35\x14"s, "application/x-llvm"},
    {"mach", "\xCF\xFA\xED\xFE\x07\0\0\x01"s, "application/x-mach-binary"},
    {"fat mach, same magic as class", "\xCA\xFE\xBA\xBE\0\0\0\x02"s, "application/x-mach-binary"},
    {"dex", "dex\n035\0"s, "application/vnd.android.dex"},
    {"dey", "dey\n039\0"s, "application/vnd.android.dey"},
    {"der", "\x30\x82\x03\x5B\x30\x82"s, "application/x-x509-ca-cert"},
    {"obj", "\x4C\x01\x03\0"s, "application/x-executable"},
    {"pem", "-----BEGIN CERTIFICATE-----\nMIIB\n", "application/x-x509-ca-cert"},
    {"qcow2", "QFI\xFB\0\0\0\x03"s, "application/x-qemu-disk"},
    {"epub", zip({{"mimetype", "application/epub+zip"}, {"META-INF/container.xml", "<c/>"}}), "application/epub+zip"},
    {"mobi", at_offset(60, "BOOKMOBI"), "application/x-mobipocket-ebook"},
    {"jpg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
    {"jp2", "\0\0\0\x0CjP  \r\n\x87\n"s, "image/jp2"},
    {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
    {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
    {"webp", riff("WEBPVP8 "), "image/webp"},
    {"cr2, a tiff inside", "II*\0\x10\0\0\0CR\x02\0"s, "image/x-canon-cr2"},
    {"tif", "II*\0\x08\0\0\0"s, "image/tiff"},
    {"tif big-endian", "MM\0*\0\0\0\x08"s, "image/tiff"},
    {"bmp", "BM" + le32(70) + le32(0) + le32(54) + le32(40), "image/bmp"},
    {"jxr", "II\xBC\x01"s, "image/vnd.ms-photo"},
    {"psd", "8BPS\0\x01"s, "image/vnd.adobe.photoshop"},
    {"ico", "\0\0\x01\0\x01\0\x10\x10"s, "image/vnd.microsoft.icon"},
    {"heif", ftyp("heic", {"mif1", "heic"}), "image/heif"},
    {"avif", ftyp("avif", {"mif1", "avif"}), "image/avif"},
    {"avif under the generic brand", ftyp("mif1", {"mif1", "avif"}), "image/avif"},
    {"jxl", "\xFF\x0A\xFA"s, "image/jxl"},
    {"ora", zip({{"mimetype", "image/openraster"}, {"stack.xml", "<image/>"}}), "image/openraster"},
    {"djvu", "AT&TFORM\0\0\0\x10" "DJVU"s, "image/vnd.djvu"},
    {"dwg", "AC1032\0\0"s, "image/vnd.dwg"},
    {"mp4", ftyp("isom", {"isom", "iso2", "mp41"}), "video/mp4"},
    {"m4v", ftyp("M4V ", {"M4V ", "isom"}), "video/x-m4v"},
    {"mkv", ebml("matroska"), "video/x-matroska"},
    {"webm", ebml("webm"), "video/webm"},
    {"mov", ftyp("qt  ", {"qt  "}), "video/quicktime"},
    {"avi", riff("AVI LIST"), "video/x-msvideo"},
    {"wmv", "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s, "video/x-ms-wmv"},
    {"mpg", "\0\0\x01\xBA\x44"s, "video/mpeg"},
    {"flv", "FLV\x01\x05"s, "video/x-flv"},
    {"midi", "MThd\0\0\0\x06"s, "audio/midi"},
    {"mp3 with tag", "ID3\x04\0"s, "audio/mpeg"},
    {"mp3 frame", "\xFF\xFB\x90\x64"s, "audio/mpeg"},
    {"m4a, mp4 brands among its compatible ones", ftyp("M4A ", {"M4A ", "isom", "mp42"}), "audio/m4a"},
    {"opus", "OggS\0\x02"s + std::string(22, '\0') + "OpusHead", "audio/opus"},
    {"ogg", "OggS\0\x02"s + std::string(22, '\0') + "\x01vorbis", "audio/ogg"},
    {"flac", "fLaC\0\0\0\x22"s, "audio/x-flac"},
    {"wav", riff("WAVEfmt "), "audio/x-wav"},
    {"amr", "#!AMR\n", "audio/amr"},
    {"aac", "\xFF\xF1\x50\x80"s, "audio/aac"},
    {"aiff", "FORM\0\0\0\0AIFF"s, "audio/x-aiff"},
    {"dsf", "DSD \x1C\0"s, "audio/x-dsf"},
    {"ape", "MAC \x96\x0F"s, "audio/x-ape"},
    {"woff", "wOFF\0\x01\0\0"s, "application/font-woff"},
    {"woff2", "wOF2\0\x01\0\0"s, "application/font-woff"},
    {"ttf", "\0\x01\0\0\0\x0F"s, "application/font-sfnt"},
    {"otf", "OTTO\0\x0A"s, "application/font-sfnt"},
    {"doc", ole("WordDocument"), "application/msword"},
    {"docx", zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w/>"}}),
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", ole("Workbook"), "application/vnd.ms-excel"},
    {"xlsx", zip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<x/>"}}),
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", ole("PowerPoint Document"), "application/vnd.ms-powerpoint"},
    {"pptx", zip({{"[Content_Types].xml", "<Types/>"}, {"ppt/presentation.xml", "<p/>"}}),
     "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", odf("application/vnd.oasis.opendocument.text"), "application/vnd.oasis.opendocument.text"},
    {"ods", odf("application/vnd.oasis.opendocument.spreadsheet"), "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", odf("application/vnd.oasis.opendocument.presentation"), "application/vnd.oasis.opendocument.presentation"},
    {"epub without its mimetype entry first", zip({{"META-INF/container.xml", "<c/>"}, {"mimetype", "application/epub+zip"}}),
     "application/epub+zip"},
    {"zip", zip({{"notes.txt", "hello"}}), "application/zip"},
    {"odf template is not the document", odf("application/vnd.oasis.opendocument.text-template"), "application/zip"},
    {"tar", at_offset(257, "ustar\0"s), "application/x-tar"},
    {"par2", "PAR2\0PKT"s, "application/x-par2"},
    {"rar", "Rar!\x1A\x07\x01\0"s, "application/vnd.rar"},
    {"gz", "\x1F\x8B\x08\0"s, "application/gzip"},
    {"bz2", "BZh91AY", "application/x-bzip2"},
    {"bz3", "BZ3v1", "application/vnd.bzip3"},
    {"7z", "7z\xBC\xAF\x27\x1C"s, "application/x-7z-compressed"},
    {"xz", "\xFD" "7zXZ\0"s, "application/x-xz"},
    {"pdf", "%PDF-1.7\n", "application/pdf"},
    {"swf", "FWS\x0A"s, "application/x-shockwave-flash"},
    {"rtf", "{\\rtf1\\ansi", "application/rtf"},
    {"eot", std::string(8, '\x10') + le32(0x00020001) + std::string(22, '\0') + "LP", "application/octet-stream"},
    {"ps", "%!PS-Adobe-3.0", "application/postscript"},
    {"sqlite", "SQLite format 3\0"s, "application/vnd.sqlite3"},
    {"nes", "NES\x1A\x02"s, "application/x-nintendo-nes-rom"},
    {"crx", "Cr24\x03\0"s, "application/x-google-chrome-extension"},
    {"cab", "MSCF\0\0\0\0"s, "application/vnd.ms-cab-compressed"},
    {"deb", "!<arch>\ndebian-binary   ", "application/vnd.debian.binary-package"},
    {"ar", "!<arch>\nlibfoo.o/       ", "application/x-unix-archive"},
    {"Z", "\x1F\x9D\x90"s, "application/x-compress"},
    {"lz", "LZIP\x01", "application/x-lzip"},
    {"rpm", "\xED\xAB\xEE\xDB\x03\0"s, "application/x-rpm"},
    {"dcm", at_offset(128, "DICM"), "application/dicom"},
    {"zst", "\x28\xB5\x2F\xFD"s, "application/zstd"},
    {"lz4", "\x04\x22\x4D\x18"s, "application/x-lz4"},
    {"msi and other compound files", ole("\x05SummaryInformation"), "application/x-ole-storage"},
    {"cpio", "070701000001", "application/x-cpio"},
    {"html", "  \n<!doctype html><title>x</title>", "text/html"},
    {"html tag", "<p>hello</p>", "text/html"},
    {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml"},
    {"sh", "#!/bin/sh\necho hi\n", "text/x-shellscript"},
    {"utf-8 text", "Grüße, world\n", "text/plain"},
    {"text that starts like a bitmap", "BMW and Audi are cars\n", "text/plain"},
    {"a tag name that only starts like <p", "<pre>x</pre>", "text/plain"},
    {"one invalid byte", "Grüße\xFF world"s, "application/octet-stream"},
    {"a cut-off sequence at the end", "abc\xE2\x82"s, "application/octet-stream"},
    {"an overlong form", "a\xC0\xAF"s, "application/octet-stream"},
};

TEST(ContentType, EachKindYieldsItsTypeAndTheFirstMatchWins) {
    // SCOPED_TRACE attaches the case label, so a failure names the sample that produced the wrong
    // type.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(detect_content_type(c.bytes), c.type);
    }
}

TEST(ContentType, LongTextIsCheckedToTheEnd) {
    // A hundred thousand ASCII letters count as text. Replacing only the final byte with one that
    // cannot stand alone in UTF-8 flips the result, which shows validation runs to the end rather
    // than over a prefix.
    std::string text(100'000, 'a');
    EXPECT_EQ(detect_content_type(text), "text/plain");
    text.back() = '\x80';
    EXPECT_EQ(detect_content_type(text), "application/octet-stream");
}

}  // namespace
}  // namespace corvane::server::files
