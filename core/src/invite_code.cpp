#include "core/src/invite_code.hpp"


namespace corvane::core {

std::optional<std::string> normalize_invite_code(std::string_view typed) {
    if (typed.empty()) return std::nullopt;
    std::string code;
    code.reserve(kInviteCodeLength);
    for (char c : typed) {
        if (c == ' ' || c == '-') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == 'I' || c == 'L') c = '1';
        if (c == 'O') c = '0';
        // Bytes of non-ASCII characters are never in the alphabet, so checking byte by byte
        // refuses them without decoding.
        if (kInviteAlphabet.find(c) == std::string_view::npos) return std::nullopt;
        if (code.size() == kInviteCodeLength) return std::nullopt;
        code.push_back(c);
    }
    if (code.size() != kInviteCodeLength) return std::nullopt;
    return code;
}

InviteDigest invite_code_digest(std::string_view normalized_code) { return sha256(normalized_code); }

}  // namespace corvane::core
