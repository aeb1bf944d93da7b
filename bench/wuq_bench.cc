// links: vesk_wuq vesk_base_testing
// The transport's boxes: a full UDP box (1464 bytes, the most a 1472-byte datagram holds)
// encoded and decoded under a known key beside the bound it cannot beat (EVP AES-256-CBC in
// place over the same bytes and one SHA-256 over 56 bytes, the mix hash), with allocations per
// box; a key-store lookup among 10,000 keys beside one probe of a hash map of the same size;
// and a first box under a new key beside the bare public-key operations it needs, made by
// direct library calls.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <array>
#include <cstring>
#include <unordered_map>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <secp256k1.h>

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
        store(key, device, std::make_shared<vesk_base::RsaCPUObjectSigner>(key.public_key(), key), unbudgeted(),
              kFixedClock) {}
  // The first-box cases measure the opening itself, each a stranger's on a clock that stands
  // still: the budget for strangers' openings would refuse all but the first second's share.
  static KeystoreConfig unbudgeted() {
    KeystoreConfig c;
    c.stranger_opens_per_second = UINT32_MAX;
    c.stranger_opens_per_source = UINT32_MAX;
    return c;
  }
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

// A context set up for AES-256-CBC once, as a careful caller keeps one: each box then only
// loads key and vector (a null cipher keeps the one set up).
EVP_CIPHER_CTX* peer_cipher_ctx(const AesKey& key, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.as_slice().data(), key.as_slice().data() + 32, enc) != 1) {
    std::abort();
  }
  return ctx;
}

// The bound: AES-256-CBC over the same plain bytes in place, and the one SHA-256 (48-byte key
// and 8-byte salt) that names the box.
void BM_udp_box_encode_peer(benchmark::State& state) {
  const MixAesKey key = known_key();
  state.SetLabel("peer: EVP AES-256-CBC in place (context set up once, re-keyed per box) and one SHA-256 of 56 bytes");
  Bytes buf(2048, 0x5A);
  EVP_CIPHER_CTX* ctx = peer_cipher_ctx(key.enc_key, 1);
  uint8_t salted[56];
  std::memcpy(salted, key.mix_key.as_slice().data(), 48);
  std::memset(salted + 48, 1, 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk_base::hash_data(ByteSpan(salted)));
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.enc_key.as_slice().data(), key.enc_key.as_slice().data() + 32, 1);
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
  state.SetLabel("peer: EVP AES-256-CBC in place (context set up once, re-keyed per box) and one SHA-256 of 56 bytes");
  Bytes work(2048);
  EVP_CIPHER_CTX* ctx = peer_cipher_ctx(key.enc_key, 0);
  uint8_t salted[56] = {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk_base::hash_data(ByteSpan(salted)));
    std::memcpy(work.data(), cipher.data(), 1456);
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.enc_key.as_slice().data(), key.enc_key.as_slice().data() + 32, 0);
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
  state.SetLabel("peer: one probe of a std::unordered_map of the same 10,000 names");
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

// The public-key work of a first box made with the libraries themselves (OpenSSL's EVP and
// libsecp256k1), none of our wrappers: the sender seals a fresh 48-byte key for the receiver
// (RSA PKCS#1 v1.5, or an ephemeral secp256k1 point with HKDF-SHA256 over the shared point)
// and signs a SHA-256 digest with ECDSA; the receiver opens the key and verifies.
secp256k1_context* peer_secp() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    uint8_t seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1 || !secp256k1_context_randomize(c, seed)) std::abort();
    return c;
  }();
  return ctx;
}

void peer_check(bool ok) {
  if (!ok) std::abort();
}

// HKDF-SHA256 without salt or info, the KDF fetched once as a careful caller does.
void peer_hkdf(const uint8_t* ikm, size_t n, uint8_t* out, size_t out_len) {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm), n),
                         OSSL_PARAM_construct_end()};
  peer_check(EVP_KDF_derive(ctx, out, out_len, params) == 1);
  EVP_KDF_CTX_free(ctx);
}

// The key from `first` and `secret` times `other`, both points uncompressed.
void peer_derive(const secp256k1_pubkey& first, const secp256k1_pubkey& other, const uint8_t* secret, uint8_t* out) {
  secp256k1_pubkey shared = other;
  peer_check(secp256k1_ec_pubkey_tweak_mul(peer_secp(), &shared, secret));
  uint8_t ikm[130];
  size_t len = 65;
  secp256k1_ec_pubkey_serialize(peer_secp(), ikm, &len, &first, SECP256K1_EC_UNCOMPRESSED);
  len = 65;
  secp256k1_ec_pubkey_serialize(peer_secp(), ikm + 65, &len, &shared, SECP256K1_EC_UNCOMPRESSED);
  peer_hkdf(ikm, sizeof ikm, out, 48);
}

size_t peer_seal(const vesk_base::PublicKey& to, uint8_t* key48, uint8_t* sealed, size_t cap) {
  if (EVP_PKEY* pkey = to.rsa_pkey()) {
    peer_check(RAND_bytes(key48, 48) == 1);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    size_t len = cap;
    peer_check(EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_encrypt(ctx, sealed, &len, key48, 48) == 1);
    EVP_PKEY_CTX_free(ctx);
    return len;
  }
  uint8_t secret[32];
  do {
    peer_check(RAND_bytes(secret, sizeof secret) == 1);
  } while (!secp256k1_ec_seckey_verify(peer_secp(), secret));
  secp256k1_pubkey point;
  peer_check(secp256k1_ec_pubkey_create(peer_secp(), &point, secret));
  peer_derive(point, to.secp256k1_point(), secret, key48);
  size_t len = 33;
  secp256k1_ec_pubkey_serialize(peer_secp(), sealed, &len, &point, SECP256K1_EC_COMPRESSED);
  return len;
}

void peer_open(const vesk_base::PrivateKey& key, const uint8_t* sealed, size_t n, uint8_t* key48) {
  if (EVP_PKEY* pkey = key.rsa_pkey()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    uint8_t out[512];
    size_t len = sizeof out;
    peer_check(EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_decrypt(ctx, out, &len, sealed, n) == 1 && len == 48);
    std::memcpy(key48, out, 48);
    EVP_PKEY_CTX_free(ctx);
    return;
  }
  std::array<uint8_t, 33> stored;
  peer_check(key.raw_encode(stored).has_value());
  secp256k1_pubkey point;
  peer_check(secp256k1_ec_pubkey_parse(peer_secp(), &point, sealed, n));
  peer_derive(point, point, stored.data() + 1, key48);
}

void peer_sha256(const uint8_t* p, size_t n, uint8_t* out) {
  unsigned len = 32;
  peer_check(EVP_Digest(p, n, out, &len, EVP_sha256(), nullptr) == 1);
}

void first_box_peer(benchmark::State& state, vesk_base::PrivateKey receiver_key) {
  state.SetLabel("peer: the same sealing, ECDSA signature and checks by direct OpenSSL EVP and libsecp256k1 calls");
  Local to(std::move(receiver_key));
  Local from(vesk_base::testing::fixed_secp256k1_key(3));
  std::array<uint8_t, 33> signer;
  peer_check(from.key.raw_encode(signer).has_value());
  const secp256k1_pubkey signer_point = from.key.public_key().secp256k1_point();
  const vesk_base::PublicKey to_public = to.key.public_key();
  uint8_t message[40] = {7};
  for (auto _ : state) {
    uint8_t key[48], opened[48], sealed[512], digest[32], compact[64];
    const size_t n = peer_seal(to_public, key, sealed, sizeof sealed);
    peer_sha256(message, sizeof message, digest);
    secp256k1_ecdsa_signature sig;
    peer_check(secp256k1_ecdsa_sign(peer_secp(), &sig, digest, signer.data() + 1, nullptr, nullptr));
    secp256k1_ecdsa_signature_serialize_compact(peer_secp(), compact, &sig);

    peer_open(to.key, sealed, n, opened);
    peer_sha256(message, sizeof message, digest);
    secp256k1_ecdsa_signature parsed;
    peer_check(secp256k1_ecdsa_signature_parse_compact(peer_secp(), &parsed, compact));
    secp256k1_ecdsa_signature_normalize(peer_secp(), &parsed, &parsed);
    peer_check(secp256k1_ecdsa_verify(peer_secp(), &parsed, digest, &signer_point) == 1);
    peer_check(std::memcmp(key, opened, 48) == 0);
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
