// The cryptographically secure random source. OpenSSL keeps one generator per thread, so
// callers on different threads never contend.
//
//   std::array<uint8_t, 32> seed;
//   fill_random(seed);
#pragma once

#include <cstdint>
#include <span>

namespace vesk_base {

// Fills `out` with random bytes. The generator failing to seed is fatal: there is no safe
// way on without randomness.
void fill_random(std::span<uint8_t> out);

// One random unsigned 64-bit value.
uint64_t random_u64();

}  // namespace vesk_base
