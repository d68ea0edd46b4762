/*
 * Makes and reads the secrets the server hands out. new_token draws random bytes from OpenSSL,
 * renders them as hex and pairs the text with its SHA-256 digest for storage. bearer_token picks
 * the token out of an Authorization header, and hash_password salts a password with fresh random
 * bytes and runs Argon2id. A failure of the random source or of Argon2 is thrown as
 * std::runtime_error rather than returned.
 */
#include "server/src/base/auth.hpp"

#include <stdexcept>

#include <argon2.h>
#include <openssl/rand.h>

#include "core/src/accounts.hpp"

namespace corvane::server {
namespace {

// These five values feed both argon2_encodedlen and the hash call, so the buffer is sized for
// exactly the string those parameters produce.
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

}  // namespace

NewToken new_token() {
    core::Digest random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        // Without the system's random source no secret can be made; nothing sensible can go on.
        throw std::runtime_error("Zufallsquelle nicht verfügbar");
    }
    // 32 random bytes in the same lower-case hex form the stored digests use.
    std::string token = core::encode_hash_hex(random);
    // The digest is taken over the hex text, not the raw bytes, so a token presented later can be
    // hashed as received and compared with the stored digest.
    auto digest = sha256(token);
    return NewToken{std::move(token), digest};
}

std::optional<std::string_view> bearer_token(const net::Headers& headers) {
    auto value = headers.find("authorization");
    if (!value || value->empty()) return std::nullopt;
    for (char c : *value) {
        auto byte = static_cast<unsigned char>(c);
        // Any byte other than tab or 0x20–0x7E, such as DEL or a UTF-8 byte, refuses the whole
        // header before the scheme is even looked at.
        if (!(byte == 0x09 || (byte >= 0x20 && byte <= 0x7e))) return std::nullopt;
    }
    constexpr std::string_view kScheme = "Bearer ";
    // The match is case-sensitive, so "bearer abc" is refused. "Bearer  abc" with two blanks
    // passes and yields " abc" with its leading blank.
    if (!value->starts_with(kScheme)) return std::nullopt;
    return value->substr(kScheme.size());
}

std::string hash_password(std::string_view password) {
    std::array<unsigned char, kSaltBytes> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        throw std::runtime_error("16 Bytes sind ein gültiges Salt");
    }
    const auto length = argon2_encodedlen(kArgonPasses, kArgonMemoryKib, kArgonLanes, kSaltBytes, kHashBytes,
                                          Argon2_id);
    // Filled with NULs so that any part the library leaves unwritten still ends the string for the
    // trim below.
    std::string encoded(length, '\0');
    const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(),
                                         password.size(), salt.data(), salt.size(), kHashBytes, encoded.data(),
                                         encoded.size());
    if (rc != ARGON2_OK) throw std::runtime_error("Argon2 mit Standardparametern schlägt nicht fehl");
    // The library reports the length only by the terminator.
    if (auto end = encoded.find('\0'); end != std::string::npos) encoded.resize(end);
    return encoded;
}

}  // namespace corvane::server
