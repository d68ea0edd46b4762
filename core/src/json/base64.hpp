#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::json {

// Standard alphabet, "=" padding, no line breaks.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Accepts only canonical standard base64: the 64 alphabet characters, exactly the padding the
// length needs, zero unused bits in the last character, no whitespace. On failure error holds one
// of the texts "Invalid symbol B, offset I.", "Invalid input length: N",
// "Invalid last symbol B, offset I." or "Invalid padding".
bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace corvane::json
