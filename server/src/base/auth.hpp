#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/sha256.hpp"
#include "server/src/net/http_types.hpp"

namespace corvane::server {

// Tables keep tokens and codes only as their SHA-256 digest.
using core::Digest;
using core::sha256;

// A fresh secret: `token` is shown to its holder once, `digest` is what gets stored.
struct NewToken {
    std::string token;  // 64 lower-case hex digits of 32 random bytes
    Digest digest;      // SHA-256 of those 64 characters
};
NewToken new_token();

// The token of an "Authorization: Bearer <token>" header: only that exact scheme spelling with one
// blank, only visible ASCII or tabs; the rest is taken as it is (not trimmed, possibly empty).
std::optional<std::string_view> bearer_token(const net::Headers& headers);

// Argon2id (m=19456 KiB, t=2, p=1, 16-byte random salt, 32-byte output) as a 97-character PHC
// string. Costs ~19 MiB and real CPU time: run it through api::run_blocking, never under a lock.
// Throws only if the crypto library fails, which run_blocking turns into an internal error.
std::string hash_password(std::string_view password);

}  // namespace corvane::server
