#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Hash maps keyed by what clients choose (user names) get a per-map random key, so nobody can
// prepare names that all land in one bucket.
namespace corvane::server {

std::uint64_t random_hash_seed();

class SeededHash {
public:
    SeededHash() : seed_(random_hash_seed()) {}
    std::size_t operator()(std::string_view bytes) const;
    std::size_t operator()(const std::array<std::uint8_t, 32>& digest) const {
        return (*this)(std::string_view{reinterpret_cast<const char*>(digest.data()), digest.size()});
    }
    using is_transparent = void;

private:
    std::uint64_t seed_;
};

}  // namespace corvane::server
