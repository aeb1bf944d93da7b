// links: vesk_wuq vesk_base_testing
// The transport's boxes: a full UDP box (1464 bytes, the most a 1472-byte datagram holds)
// encoded and decoded under a known key beside the bound it cannot beat (EVP AES-256-CBC in
// place over the same bytes and one SHA-256 over 56 bytes, the mix hash), with allocations per
// box; a key-store lookup among 10,000 keys beside one probe of a hash map of the same size;
// and a first box under a new key beside the bare public-key operations it needs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include <openssl/evp.h>

#include "alloc_counter.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_base/crypto/testing/test_keys.h"
#include "vesk_wuq/protocol/package_box.h"

namespace {

using namespace vesk_wuq;
using namespace vesk_wuq::protocol;
using vesk_base::AesKey;
using vesk_base::Bytes;
using vesk_base::ByteSpan;
using vesk_base::MutByteSpan;

// The largest box a 1472-byte datagram holds: 8 bytes of mix hash and 91 AES blocks.
constexpr size_t kBox = 1464;
constexpr uint64_t kMinute = 29000000;
// Wall time stands at minute kMinute, so every box is sealed and opened under one mix hash.
struct FixedClock final : vesk_base::Clock {
  vesk_base::SteadyTime now() const override { return {}; }
  vesk_base::SystemTime system_now() const override { return vesk_base::SystemTime(std::chrono::minutes(kMinute)); }
};
const FixedClock kFixedClock;

struct Local {
  vesk_base::PrivateKey key;
  vesk_base::Device device;
  vesk_base::DeviceId id;
  Keystore store;
  explicit Local(vesk_base::PrivateKey k)
      : key(std::move(k)),
        device(vesk_base::Device::create(std::nullopt, vesk_base::UniqueId(), {}, {}, {}, key.public_key(),
                                         vesk_base::Area(), 0)
                   .build()),
        id(*device.desc_device_id()),
        store(key, device, std::make_shared<vesk_base::RsaCPUObjectSigner>(key.public_key(), key), KeystoreConfig{},
              kFixedClock) {}
};

Local& receiver() {
  static Local l(vesk_base::testing::fixed_secp256k1_key(1));
  return l;
}

// A stream segment whose box is exactly 1472 bytes on the wire.
PackageBox data_box(const MixAesKey& key) {
  SessionData s;
  s.stream_pos = 1 << 20;
  s.ack_stream_pos = 1 << 19;
  s.session_id = IncreaseId(7);
  s.send_time = 13300000000000000ULL;
  // 1455 plain bytes (31 of them the package's own) pad to 1456.
  s.payload.assign(1455 - 31, 0x5A);
  PackageBox box(receiver().id, key);
  box.push(std::move(s));
  return box;
}

MixAesKey known_key() {
  static MixAesKey k = [] {
    MixAesKey key{AesKey::random(), AesKey::random()};
    receiver().store.add_key(key, receiver().id);
    return key;
  }();
  return k;
}

PackageBoxEncodeContext at_minute() {
  PackageBoxEncodeContext c;
  c.minute = kMinute;
  return c;
}

void BM_udp_box_encode_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  PackageBox box = data_box(known_key());
  Bytes buf(2048);
  const auto ctx = at_minute();
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto rest = encode_udp_box(box, buf, ctx);
    if (!rest || buf.size() - rest->size() != kBox) {
      fprintf(stderr, "box of %zu bytes\n", rest ? buf.size() - rest->size() : 0);
      std::abort();
    }
    benchmark::DoNotOptimize(buf.data());
  }
  report_allocs(state, "allocs", before);
  state.SetBytesProcessed(state.iterations() * kBox);
}

// The bound: AES-256-CBC over the same plain bytes in place, and the one SHA-256 (48-byte key
// and 8-byte salt) that names the box.
void BM_udp_box_encode_peer(benchmark::State& state) {
  const MixAesKey key = known_key();
  Bytes buf(2048, 0x5A);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t salted[56];
  std::memcpy(salted, key.mix_key.as_slice().data(), 48);
  std::memset(salted + 48, 1, 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk_base::hash_data(ByteSpan(salted)));
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.enc_key.as_slice().data(),
                       key.enc_key.as_slice().data() + 32);
    EVP_EncryptUpdate(ctx, buf.data() + 8, &n1, buf.data() + 8, 1455);
    EVP_EncryptFinal_ex(ctx, buf.data() + 8 + n1, &n2);
    if (n1 + n2 != 1456) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kBox);
}

void BM_udp_box_decode_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  PackageBox box = data_box(known_key());
  Bytes wire(2048);
  auto rest = encode_udp_box(box, wire, at_minute());
  wire.resize(wire.size() - rest->size());
  Bytes work(2048);
  // A receive loop keeps one box: its package list and payload storage serve every datagram.
  PackageBox got = box;
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    PackageBoxDecodeContext ctx{receiver().store, false, work};
    if (!decode_udp_box_into(wire, ctx, got) || got.packages.size() != 1) std::abort();
    benchmark::DoNotOptimize(got.packages.data());
  }
  report_allocs(state, "allocs", before);
  state.SetBytesProcessed(state.iterations() * kBox);
}

void BM_udp_box_decode_peer(benchmark::State& state) {
  const MixAesKey key = known_key();
  Bytes cipher(2048, 0x5A);
  {
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(e, EVP_aes_256_cbc(), nullptr, key.enc_key.as_slice().data(), key.enc_key.as_slice().data() + 32);
    EVP_EncryptUpdate(e, cipher.data(), &n1, cipher.data(), 1455);
    EVP_EncryptFinal_ex(e, cipher.data() + n1, &n2);
    EVP_CIPHER_CTX_free(e);
  }
  Bytes work(2048);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t salted[56] = {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk_base::hash_data(ByteSpan(salted)));
    std::memcpy(work.data(), cipher.data(), 1456);
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.enc_key.as_slice().data(),
                       key.enc_key.as_slice().data() + 32);
    EVP_DecryptUpdate(ctx, work.data(), &n1, work.data(), 1456);
    EVP_DecryptFinal_ex(ctx, work.data() + n1, &n2);
    if (n1 + n2 != 1455) std::abort();
    benchmark::DoNotOptimize(work.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kBox);
}

struct ManyKeys {
  Local local{vesk_base::testing::fixed_secp256k1_key(2)};
  std::vector<vesk_base::KeyMixHash> names;
  std::unordered_map<vesk_base::KeyMixHash, int> plain;
  ManyKeys() {
    for (int i = 0; i < 10000; ++i) {
      MixAesKey k{AesKey::random(), AesKey::random()};
      local.store.add_key(k, local.id);
      names.push_back(k.mix_key.mix_hash(kMinute));
      plain.emplace(names.back(), i);
    }
  }
};
ManyKeys& many() {
  static ManyKeys m;
  return m;
}

void BM_keystore_lookup_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  auto& m = many();
  size_t i = 0;
  for (auto _ : state) {
    auto f = m.local.store.get_key_by_mix_hash(m.names[i++ % m.names.size()], true, true);
    if (!f) std::abort();
    benchmark::DoNotOptimize(f->key);
  }
}

// One probe of a hash map of the same 10,000 names: the least a lookup can cost.
void BM_keystore_lookup_peer(benchmark::State& state) {
  auto& m = many();
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.plain.find(m.names[i++ % m.names.size()]);
    benchmark::DoNotOptimize(it->second);
  }
}

// A first box: the sender makes a key sealed for the receiver and signs the Exchange; the
// receiver opens the prefix, decodes and verifies.
void first_box_ours(benchmark::State& state, vesk_base::PrivateKey receiver_key) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  Local to(std::move(receiver_key));
  Local from(vesk_base::testing::fixed_secp256k1_key(3));
  Bytes buf(2048), work(2048);
  auto signer = vesk_base::RsaCPUObjectSigner(from.key.public_key(), from.key);
  for (auto _ : state) {
    auto sealed = to.device.desc.public_key.gen_aeskey_and_encrypt();
    MixAesKey key{sealed->first, AesKey::random()};
    SynTunnel syn{0, 0, to.id, TempSeq(1), from.device, 5};
    Exchange ex = Exchange::from(syn, std::move(sealed->second), key.mix_key);
    if (!ex.sign(signer)) std::abort();
    PackageBox box(to.id, key);
    box.push(std::move(ex)).push(std::move(syn));
    auto rest = encode_udp_box(box, buf, at_minute());
    ByteSpan wire(buf.data(), buf.size() - rest->size());
    PackageBoxDecodeContext ctx{to.store, false, work};
    auto got = decode_udp_box(wire, ctx);
    if (!got || !got->packages[0].as<Exchange>().verify(to.id)) std::abort();
  }
}

void first_box_peer(benchmark::State& state, vesk_base::PrivateKey receiver_key) {
  Local to(std::move(receiver_key));
  Local from(vesk_base::testing::fixed_secp256k1_key(3));
  const Bytes digest(32, 7);
  Bytes out(48);
  for (auto _ : state) {
    auto sealed = to.device.desc.public_key.gen_aeskey_and_encrypt();
    auto sig = from.key.sign(digest, vesk_base::SignatureSource::ref_index(0));
    auto opened = to.key.decrypt_aeskey(sealed->second, out);
    if (!sig || !opened || !from.device.desc.public_key.verify(digest, *sig)) std::abort();
  }
}

void BM_first_box_rsa2048_ours(benchmark::State& s) { first_box_ours(s, vesk_base::testing::fixed_rsa_key(2048)); }
void BM_first_box_rsa2048_peer(benchmark::State& s) { first_box_peer(s, vesk_base::testing::fixed_rsa_key(2048)); }
void BM_first_box_secp256k1_ours(benchmark::State& s) { first_box_ours(s, vesk_base::testing::fixed_secp256k1_key(4)); }
void BM_first_box_secp256k1_peer(benchmark::State& s) { first_box_peer(s, vesk_base::testing::fixed_secp256k1_key(4)); }

}  // namespace

BENCHMARK(BM_udp_box_encode_ours)->Name("BM_udp_box_encode/ours");
BENCHMARK(BM_udp_box_encode_peer)->Name("BM_udp_box_encode/peer");
BENCHMARK(BM_udp_box_decode_ours)->Name("BM_udp_box_decode/ours");
BENCHMARK(BM_udp_box_decode_peer)->Name("BM_udp_box_decode/peer");
BENCHMARK(BM_keystore_lookup_ours)->Name("BM_keystore_lookup_10000/ours");
BENCHMARK(BM_keystore_lookup_peer)->Name("BM_keystore_lookup_10000/peer");
BENCHMARK(BM_first_box_rsa2048_ours)->Name("BM_first_box_rsa2048/ours");
BENCHMARK(BM_first_box_rsa2048_peer)->Name("BM_first_box_rsa2048/peer");
BENCHMARK(BM_first_box_secp256k1_ours)->Name("BM_first_box_secp256k1/ours");
BENCHMARK(BM_first_box_secp256k1_peer)->Name("BM_first_box_secp256k1/peer");
BENCHMARK_MAIN();
