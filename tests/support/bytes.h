// Deterministic arbitrary bytes for tests that feed binary junk to readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// n bytes from a linear congruential generator: the same seed gives the same bytes.
inline std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed = 1) {
    std::string out;
    out.reserve(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        out.push_back(static_cast<char>(x >> 24));
    }
    return out;
}

}  // namespace testsupport
