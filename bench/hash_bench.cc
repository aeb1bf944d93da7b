// links: vesk_base OpenSSL::Crypto
// SHA-256 over 64 KiB blocks: hash_data and the own engine against the library called directly;
// ObjectId text forms in ns.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "vesk_base/crypto/hash.h"
#include "vesk_base/crypto/sha2.h"
#include "vesk_base/objects/object_id.h"

namespace {

using vesk_base::Bytes;

// Built on the first call and shared by the hash cases, so they all read the same bytes. The
// pattern is i * 13 cut to a byte: 0, 13, 26 and so on, with i = 20 giving 260, stored as 4.
const Bytes& block() {
  static const Bytes b = [] {
    Bytes v(64 * 1024);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13);
    return v;
  }();
  return b;
}

void BM_hash_data_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vesk_base::hash_data(block()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}

void BM_hash_data_peer(benchmark::State& state) {
  state.SetLabel("peer: OpenSSL EVP SHA-256 called directly over the same 64 KiB");
  unsigned char out[32];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_Digest(block().data(), block().size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}

void BM_sha2_engine_ours(benchmark::State& state) {
  for (auto _ : state) {
    vesk_base::Sha256 h;
    h.input(block());
    // fixed_result is called on a moved hasher and uses it up, which is why each iteration builds
    // a new one.
    benchmark::DoNotOptimize(std::move(h).fixed_result());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
  state.SetLabel(vesk_base::sha256_uses_cpu_extensions() ? "cpu sha extensions" : "portable");
}

void BM_object_id_to_base58(benchmark::State& state) {
  vesk_base::ObjectId::Array a;
  // The fixed pattern gives the same id in each run: byte 0 is 0xa5, byte 1 is 0xa5 ^ 0x25 = 0x80.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0xa5 ^ (i * 37));
  const vesk_base::ObjectId id(a);
  for (auto _ : state) benchmark::DoNotOptimize(id.to_string());
}

void BM_object_id_from_base58(benchmark::State& state) {
  vesk_base::ObjectId::Array a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0xa5 ^ (i * 37));
  // The text comes from to_string outside the loop, so the parser gets a well-formed id and only
  // parsing is timed.
  const std::string text = vesk_base::ObjectId(a).to_string();
  for (auto _ : state) benchmark::DoNotOptimize(vesk_base::ObjectId::from_str(text));
}

}  // namespace

BENCHMARK(BM_hash_data_ours)->Name("BM_hash_data/ours");
BENCHMARK(BM_hash_data_peer)->Name("BM_hash_data/peer");
// The own engine's peer is the same library digest.
BENCHMARK(BM_sha2_engine_ours)->Name("BM_sha2_engine/ours");
// The same function is registered a second time, so it runs again and its figure prints next to
// the engine's under a matching name.
BENCHMARK(BM_hash_data_peer)->Name("BM_sha2_engine/peer");
BENCHMARK(BM_object_id_to_base58);
BENCHMARK(BM_object_id_from_base58);

BENCHMARK_MAIN();
