/*
 * Produces the starting values and the sequence numbers of the id generators, prints the small
 * value types, and refuses endpoint pairs that do not match.
 */
#include "vesk_wuq/types/types.h"

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "vesk_base/base/fatal.h"
#include "vesk_base/crypto/random.h"

namespace vesk_wuq {

std::string TempSeq::to_string() const { return fmt::format("TempSeq({})", value); }

uint32_t TempSeqGenerator::seed_at(vesk_base::SystemTime t) {
  // At 1262217600 s the product is 12622176000, whose low 32 bits are 4032241408; adding 262725888
  // gives 2^32, which wraps to 0. One second later the seed is 10.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Tenths of a second since 2009-12-31 00:00 UTC, in wrapping 32-bit arithmetic.
  return static_cast<uint32_t>(static_cast<uint64_t>(secs) * 10u) + 262725888u;
}

TempSeq TempSeqGenerator::generate() {
  // fetch_add returns the value before the increment, so a caller that draws 0 draws again.
  // Relaxed order is enough because the counter publishes no other data.
  uint32_t v = next_.fetch_add(1, std::memory_order_relaxed);
  if (v == 0) v = next_.fetch_add(1, std::memory_order_relaxed);
  return TempSeq(v);
}

namespace {
uint32_t increase_id_seed() {
  std::random_device rd;
  // The first id is the seed + 1, so it lies between 2 and 2^31 - 1, far from the wrap.
  std::uniform_int_distribution<uint32_t> dist(1, 2147483646u);  // unbiased (rejection inside)
  std::mt19937 gen(rd());
  return dist(gen);
}
}  // namespace

IncreaseIdGenerator::IncreaseIdGenerator() : last_(increase_id_seed()) {}

std::string MixAesKey::to_string() const { return "mix " + mix_key.mix_hash().to_string(); }

EndpointPair::EndpointPair(vesk_base::Endpoint l, vesk_base::Endpoint r) : local(l), remote(r) {
  if (!l.is_same_ip_version(r) || l.protocol() != r.protocol()) {
    vesk_fatal("EndpointPair of endpoints that differ in IP version or protocol");
  }
}

std::string EndpointPair::to_string() const {
  return "{" + local.to_string() + "," + remote.to_string() + "}";
}

}  // namespace vesk_wuq
