// A self-contained SHA-256 engine (FIPS 180-4) whose state is open to its callers: the eight
// chaining words, the bit count and the partial block. It serves the package hash, which wants
// that state; everything else hashes through hash_data.
//
//   Sha256 h;
//   h.input(part1);
//   h.input(part2);
//   std::array<uint8_t, 32> digest = std::move(h).fixed_result();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk_base {

// The SHA-256 compression function over one 64-byte block.
void compress256(std::array<uint32_t, 8>& state, const uint8_t* block);
// The same over `count` consecutive blocks.
void compress256_blocks(std::array<uint32_t, 8>& state, const uint8_t* blocks, size_t count);
// Whether compress256 runs on the processor's SHA instructions.
bool sha256_uses_cpu_extensions();

namespace crypto_internal {
// The plain engine, whatever the processor offers; tests hold the two against each other.
void compress_portable(std::array<uint32_t, 8>& state, const uint8_t* blocks, size_t count);
}  // namespace crypto_internal

// The state of one SHA-256 computation and its two operations.
// Invariant: buffer_len < 64 between calls.
struct Engine256 {
  static constexpr std::array<uint32_t, 8> kInitialState = {
      0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

  std::array<uint32_t, 8> state = kInitialState;
  uint64_t bit_count = 0;  // bits taken in, modulo 2^64
  std::array<uint8_t, 64> buffer{};
  size_t buffer_len = 0;

  // Takes in any number of bytes; whole blocks are compressed straight from `data`.
  void input(std::span<const uint8_t> data);
  // Pads, compresses the last block or blocks and leaves the digest in `state`.
  void finish();
};

// One SHA-256 computation: created fresh, fed, consumed by fixed_result.
class Sha256 {
 public:
  Sha256() = default;

  void input(std::span<const uint8_t> data) { engine_.input(data); }
  // The byte-sink form: takes all of `data` and says so.
  size_t write(std::span<const uint8_t> data) {
    engine_.input(data);
    return data.size();
  }
  // Runs finish and returns the eight chaining words, each big-endian.
  std::array<uint8_t, 32> fixed_result() &&;

  Engine256& engine() { return engine_; }
  const Engine256& engine() const { return engine_; }

 private:
  Engine256 engine_;
};

}  // namespace vesk_base
