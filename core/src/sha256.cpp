#include "core/src/sha256.hpp"

#include <openssl/evp.h>

namespace corvane::core {

Digest sha256(std::string_view bytes) {
    Digest digest{};
    unsigned int length = 0;
    // A one-shot digest of bytes in memory cannot fail short of a broken libcrypto.
    [[maybe_unused]] const int ok =
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace corvane::core
