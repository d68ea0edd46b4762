/*
 * Hashes byte strings under a per-instance seed drawn from OpenSSL's random generator. The seed
 * and the length start the state, each whole eight-byte chunk is mixed in, and the zero-padded
 * tail finishes it together with the shifted seed.
 */
#include "server/src/base/seeded_hash.hpp"

#include <cstring>

#include <openssl/rand.h>

namespace corvane::server {
namespace {

constexpr std::uint64_t mix(std::uint64_t x) {  // the splitmix64 finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

}  // namespace

std::uint64_t random_hash_seed() {
    std::uint64_t seed = 0;
    // When RAND_bytes fails, the seed falls back to this fixed constant.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) seed = 0x9e3779b97f4a7c15ull;
    return seed;
}

std::size_t SeededHash::operator()(std::string_view bytes) const {
    // Mixing in the length keeps "a" and "a\0" apart, although both leave the same zero-padded
    // tail.
    std::uint64_t h = mix(seed_ ^ bytes.size());
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, bytes.data() + i, 8);
        h = mix(h ^ chunk);
    }
    std::uint64_t tail = 0;
    if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
    return static_cast<std::size_t>(mix(h ^ tail ^ (seed_ << 1)));
}

}  // namespace corvane::server
