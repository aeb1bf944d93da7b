// The small value types that the whole transport shares: handshake sequences (TempSeq), local
// ids (IncreaseId) and their generators, the key of a package box (MixAesKey) and the endpoint
// pair of a connection.
//
//   TempSeqGenerator gen(clock);
//   TempSeq seq = gen.generate();                  // never 0
//   MixAesKey key{AesKey::random(), AesKey::random()};
//   log(key.to_string());                          // "mix 1a2b..." : never the key bytes
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "vesk_base/base/clock.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/crypto/aes.h"

namespace vesk_wuq {

using vesk_base::AesKey;
using vesk_base::ByteSpan;
using vesk_base::Bytes;
using vesk_base::DecodeResult;
using vesk_base::MutByteSpan;
using vesk_base::Purpose;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

// The results of a send pass of up to N datagrams, one slot each, for the send to fill.
template <size_t N>
using PassResults = std::array<ZarvyResult<size_t>, N>;
template <size_t N>
PassResults<N> pass_results() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return PassResults<N>{((void)I, ZarvyResult<size_t>(size_t{0}))...};
  }(std::make_index_sequence<N>{});
}

// A handshake or call sequence: 4 bytes big-endian on the wire.
struct TempSeq {
  uint32_t value = 0;

  constexpr TempSeq() = default;
  constexpr explicit TempSeq(uint32_t v) : value(v) {}

  // "TempSeq(7)"
  std::string to_string() const;

  static constexpr std::optional<size_t> raw_bytes() { return 4; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{4}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const {
    return vesk_base::raw_encode(value, buf, p);
  }
  static DecodeResult<TempSeq> raw_decode(ByteSpan buf) {
    VESK_TRY(auto d, vesk_base::raw_decode<uint32_t>(buf));
    return std::pair{TempSeq(d.first), d.second};
  }
  friend bool operator==(const TempSeq&, const TempSeq&) = default;
  friend auto operator<=>(const TempSeq&, const TempSeq&) = default;
};

// A local id (a stream's session id): 4 bytes big-endian, printed in decimal.
struct IncreaseId {
  uint32_t value = 0;

  constexpr IncreaseId() = default;
  constexpr explicit IncreaseId(uint32_t v) : value(v) {}

  std::string to_string() const { return std::to_string(value); }

  static constexpr std::optional<size_t> raw_bytes() { return 4; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{4}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const {
    return vesk_base::raw_encode(value, buf, p);
  }
  static DecodeResult<IncreaseId> raw_decode(ByteSpan buf) {
    VESK_TRY(auto d, vesk_base::raw_decode<uint32_t>(buf));
    return std::pair{IncreaseId(d.first), d.second};
  }
  friend bool operator==(const IncreaseId&, const IncreaseId&) = default;
  friend auto operator<=>(const IncreaseId&, const IncreaseId&) = default;
};

// Sequences of one issuer: seeded from the wall clock in tenths of a second since the end of
// 2009 (whole-second precision), counted up, 0 skipped. Lock-free.
class TempSeqGenerator {
 public:
  // Seeded from the owner's clock.
  explicit TempSeqGenerator(const vesk_base::Clock& clock) : next_(seed_at(clock.system_now())) {}
  // The seed at wall time `t`.
  static uint32_t seed_at(vesk_base::SystemTime t);
  // For tests: a counter that starts at `seed`.
  explicit TempSeqGenerator(uint32_t seed) : next_(seed) {}
  TempSeq generate();

 private:
  std::atomic<uint32_t> next_;
};

// Local ids of one stack: seeded uniformly from 1 to 2^31 - 2, the first id is the seed + 1.
class IncreaseIdGenerator {
 public:
  IncreaseIdGenerator();
  explicit IncreaseIdGenerator(uint32_t seed) : last_(seed) {}
  // Wraps past 2^32 - 1 to 1: 0 is never handed out.
  IncreaseId generate() {
    uint32_t v = last_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (v == 0) v = last_.fetch_add(1, std::memory_order_relaxed) + 1;
    return IncreaseId(v);
  }

 private:
  std::atomic<uint32_t> last_;
};

// The key of a package box: `enc_key` encrypts the packages, the per-minute mix hashes of
// `mix_key` name the box on the wire. Both are 48-byte AES keys.
struct MixAesKey {
  AesKey enc_key;
  AesKey mix_key;

  // "mix " and the 16 hex digits of the unsalted mix hash of `mix_key`; never the key bytes.
  std::string to_string() const;
  friend bool operator==(const MixAesKey&, const MixAesKey&) = default;
};

// A local and a remote endpoint of one IP version and one protocol.
// What a package handler did with one package of a received box: took it, left it for the next
// handler, or (Break) stopped the handling of the rest of the box.
enum class OnPackageResult : uint8_t { Handled, Continue, Break };

struct EndpointPair {
  vesk_base::Endpoint local;
  vesk_base::Endpoint remote;

  // Stops the process when the two differ in IP version or protocol: every caller pairs only
  // endpoints that match.
  EndpointPair(vesk_base::Endpoint l, vesk_base::Endpoint r);
  // "{local,remote}"
  std::string to_string() const;
  friend bool operator==(const EndpointPair&, const EndpointPair&) = default;
};

}  // namespace vesk_wuq
