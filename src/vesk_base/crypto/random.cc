/*
 * Fills byte spans from OpenSSL's RAND_bytes and builds random 64-bit integers from them.
 */
#include "vesk_base/crypto/random.h"

#include <climits>

#include <openssl/rand.h>

#include "vesk_base/base/fatal.h"

namespace vesk_base {

void fill_random(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so a longer span is filled in pieces of at most INT_MAX
    // bytes.
    size_t n = out.size() > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) vesk_fatal("random generator failed");
    out = out.subspan(n);
  }
}

uint64_t random_u64() {
  uint8_t b[8];
  fill_random(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace vesk_base
