#include "core/src/invite_code.hpp"

#include <openssl/evp.h>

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

InviteDigest invite_code_digest(std::string_view normalized_code) {
    InviteDigest digest{};
    unsigned int length = 0;
    // One-shot digest of a short in-memory text: cannot fail short of a broken libcrypto.
    [[maybe_unused]] const int ok = EVP_Digest(normalized_code.data(), normalized_code.size(),
                                               digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace corvane::core
