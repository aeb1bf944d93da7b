// links: vesk_base
// Signing, verifying and key generation per key kind, and AES-256-CBC in place, each beside
// the same OpenSSL or libsecp256k1 calls made directly.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <secp256k1.h>

#include "vesk_base/crypto/aes.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/public_key.h"
#include "vesk_base/crypto/random.h"
#include "vesk_base/crypto/signature.h"

namespace {

using namespace vesk_base;

// One fixed time for both sides, so repeated signings in a loop cover the same message. The peers
// append it to the data as eight bytes in peer_digest.
constexpr uint64_t kTime = 13300000000000000ull;

// Unlike assert, this stays active when NDEBUG is defined, so a library call written as its
// argument still runs in an optimised build and a zero result still stops the program.
inline void check(int ok) {
  if (!ok) std::abort();
}
// With the eight time bytes, peer_digest hashes 208 bytes. SHA-256 padding brings that to 256, so
// each digest costs four 64-byte blocks.
const std::vector<uint8_t> kData(200, 0x42);

// ---- direct library calls (the peer) --------------------------------------------------------

std::array<uint8_t, 32> peer_digest(const std::vector<uint8_t>& data, uint64_t t) {
  uint8_t tb[8];
  // Writes the time big-endian by taking the low byte first and filling from the end: 0x0102
  // leaves 1 in tb[6], 2 in tb[7] and zeros before them. Shifting t is harmless because it is a
  // by-value copy.
  for (int i = 7; i >= 0; --i) {
    tb[i] = static_cast<uint8_t>(t);
    t >>= 8;
  }
  std::array<uint8_t, 32> d;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestUpdate(ctx, tb, 8);
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return d;
}

// The context is built on the first call and then shared by the secp256k1 peers until the process
// ends, so their loops do not pay for creating one per operation.
secp256k1_context* peer_secp() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<uint8_t, 32> seed;
    fill_random(seed);
    // The random seed blinds later computations on secret keys, such as signing and public key
    // creation. It changes how they are computed, not what they return.
    check(secp256k1_context_randomize(c, seed.data()));
    return c;
  }();
  return ctx;
}

// On entry cap is the room in out; the returned length is what the library wrote. A PKCS#1
// signature is as long as the modulus, so a 2048-bit key needs 256 bytes.
size_t peer_rsa_sign(EVP_PKEY* key, const std::array<uint8_t, 32>& digest, uint8_t* out, size_t cap) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = cap;
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // EVP_PKEY_sign does not hash. Naming SHA-256 makes it wrap the digest in the matching
  // DigestInfo before padding, and it ties the expected input length to 32 bytes.
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  EVP_PKEY_sign(ctx, out, &len, digest.data(), digest.size());
  EVP_PKEY_CTX_free(ctx);
  return len;
}

bool peer_rsa_verify(EVP_PKEY* key, const std::array<uint8_t, 32>& digest, const uint8_t* sig, size_t len) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  // The call returns 1 for a match, 0 for a mismatch and may return a negative value on error.
  // Comparing with 1 matters, since a negative value converted to bool would read as true.
  bool ok = EVP_PKEY_verify(ctx, sig, len, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// ---- fixtures -------------------------------------------------------------------------------

const PrivateKey& rsa_key(int bits) {
  // The first call with any size generates all three keys, one after another; later calls just
  // pick one. The sign and verify benchmarks therefore work on the same keys on both sides.
  static const PrivateKey k1024 = *PrivateKey::generate_rsa(1024);
  static const PrivateKey k2048 = *PrivateKey::generate_rsa(2048);
  static const PrivateKey k3072 = *PrivateKey::generate_rsa(3072);
  // Any size other than 1024 or 2048 gets the 3072-bit key, so a new Arg value needs its own key
  // and branch here.
  return bits == 1024 ? k1024 : bits == 2048 ? k2048 : k3072;
}

const PrivateKey& secp_key() {
  static const PrivateKey k = PrivateKey::generate_secp256k1();
  return k;
}

// ---- sign -----------------------------------------------------------------------------------

void BM_SignRsa_ours(benchmark::State& state) {
  // The key is fetched before the loop, which keeps its slow first-time generation out of the
  // measured time.
  const PrivateKey& key = rsa_key(static_cast<int>(state.range(0)));
  SignatureSource src = SignatureSource::ref_index(0);
  for (auto _ : state) benchmark::DoNotOptimize(key.sign_at(kData, src, kTime));
}
void BM_SignRsa_peer(benchmark::State& state) {
  state.SetLabel("peer: EVP SHA-256 of data and time, EVP_PKEY_sign PKCS#1 v1.5");
  EVP_PKEY* key = rsa_key(static_cast<int>(state.range(0))).rsa_pkey();
  // Sized for the largest key used: 3072 / 8 = 384 bytes. The 1024-bit run fills just 128 of them.
  // A larger Arg would need a larger array.
  std::array<uint8_t, 384> out;
  for (auto _ : state) {
    auto d = peer_digest(kData, kTime);
    benchmark::DoNotOptimize(peer_rsa_sign(key, d, out.data(), out.size()));
  }
}
BENCHMARK(BM_SignRsa_ours)->Name("BM_SignRsa/ours")->Arg(1024)->Arg(2048)->Arg(3072);
BENCHMARK(BM_SignRsa_peer)->Name("BM_SignRsa/peer")->Arg(1024)->Arg(2048)->Arg(3072);

void BM_SignSecp256k1_ours(benchmark::State& state) {
  const PrivateKey& key = secp_key();
  SignatureSource src = SignatureSource::ref_index(0);
  for (auto _ : state) benchmark::DoNotOptimize(key.sign_at(kData, src, kTime));
}
void BM_SignSecp256k1_peer(benchmark::State& state) {
  state.SetLabel("peer: EVP SHA-256 of data and time, secp256k1_ecdsa_sign, compact form");
  // The same scalar the benchmark key holds, read back from its stored form.
  std::array<uint8_t, 33> stored;
  // The encoding takes 33 bytes with the scalar starting at byte 1, so the signing call below
  // passes data() + 1 and reads the remaining 32.
  if (!secp_key().raw_encode(stored)) std::abort();
  std::array<uint8_t, 64> compact;
  for (auto _ : state) {
    auto d = peer_digest(kData, kTime);
    secp256k1_ecdsa_signature sig;
    // The null nonce function selects the library's default, which derives the nonce from key and
    // digest. The same inputs thus give the same signature, and no random bytes are drawn in the
    // loop.
    check(secp256k1_ecdsa_sign(peer_secp(), &sig, d.data(), stored.data() + 1, nullptr, nullptr));
    secp256k1_ecdsa_signature_serialize_compact(peer_secp(), compact.data(), &sig);
    benchmark::DoNotOptimize(compact);
  }
}
BENCHMARK(BM_SignSecp256k1_ours)->Name("BM_SignSecp256k1/ours");
BENCHMARK(BM_SignSecp256k1_peer)->Name("BM_SignSecp256k1/peer");

// ---- verify ---------------------------------------------------------------------------------

void BM_VerifyRsa_ours(benchmark::State& state) {
  const PrivateKey& key = rsa_key(static_cast<int>(state.range(0)));
  PublicKey pub = key.public_key();
  // Signed once outside the loop, so the iterations time verification alone.
  Signature sig = *key.sign_at(kData, SignatureSource::ref_index(0), kTime);
  for (auto _ : state) benchmark::DoNotOptimize(pub.verify(kData, sig));
}
void BM_VerifyRsa_peer(benchmark::State& state) {
  state.SetLabel("peer: EVP SHA-256 of data and time, EVP_PKEY_verify PKCS#1 v1.5");
  const PrivateKey& key = rsa_key(static_cast<int>(state.range(0)));
  PublicKey pub = key.public_key();
  Signature sig = *key.sign_at(kData, SignatureSource::ref_index(0), kTime);
  for (auto _ : state) {
    auto d = peer_digest(kData, kTime);
    benchmark::DoNotOptimize(peer_rsa_verify(pub.rsa_pkey(), d, sig.sign.bytes().data(), sig.sign.bytes().size()));
  }
}
BENCHMARK(BM_VerifyRsa_ours)->Name("BM_VerifyRsa/ours")->Arg(1024)->Arg(2048)->Arg(3072);
BENCHMARK(BM_VerifyRsa_peer)->Name("BM_VerifyRsa/peer")->Arg(1024)->Arg(2048)->Arg(3072);

void BM_VerifySecp256k1_ours(benchmark::State& state) {
  PublicKey pub = secp_key().public_key();
  Signature sig = *secp_key().sign_at(kData, SignatureSource::ref_index(0), kTime);
  for (auto _ : state) benchmark::DoNotOptimize(pub.verify(kData, sig));
}
void BM_VerifySecp256k1_peer(benchmark::State& state) {
  state.SetLabel("peer: EVP SHA-256, parse, normalize and secp256k1_ecdsa_verify");
  PublicKey pub = secp_key().public_key();
  Signature sig = *secp_key().sign_at(kData, SignatureSource::ref_index(0), kTime);
  // The parsed point is taken before the loop, leaving the hash, the signature parsing and the
  // curve work in the timed part.
  secp256k1_pubkey point = pub.secp256k1_point();
  for (auto _ : state) {
    auto d = peer_digest(kData, kTime);
    secp256k1_ecdsa_signature parsed;
    check(secp256k1_ecdsa_signature_parse_compact(peer_secp(), &parsed, sig.sign.bytes().data()));
    // secp256k1_ecdsa_verify accepts only signatures whose s is in the lower half of the range.
    // This step replaces a high s with its negation and leaves a low one as it is; without it, a
    // valid high-s signature would be rejected. Input and output may be the same object.
    secp256k1_ecdsa_signature_normalize(peer_secp(), &parsed, &parsed);
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(peer_secp(), &parsed, d.data(), &point));
  }
}
BENCHMARK(BM_VerifySecp256k1_ours)->Name("BM_VerifySecp256k1/ours");
BENCHMARK(BM_VerifySecp256k1_peer)->Name("BM_VerifySecp256k1/peer");

// ---- key generation -------------------------------------------------------------------------

void BM_GenerateRsa_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PrivateKey::generate_rsa(static_cast<uint32_t>(state.range(0))));
}
void BM_GenerateRsa_peer(benchmark::State& state) {
  state.SetLabel("peer: EVP_PKEY_generate of an RSA key of the same size");
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // Must start as null on every pass: EVP_PKEY_generate allocates a key when it finds null and
    // would otherwise write into the existing one.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(state.range(0)));
    EVP_PKEY_generate(ctx, &key);
    benchmark::DoNotOptimize(key);
    // Freed inside the loop so that keys do not pile up. The cost is timed, as is destroying the
    // temporary result in the loop of the other side.
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
  }
}
// Prime search time varies widely from key to key: many iterations keep the means comparable.
BENCHMARK(BM_GenerateRsa_ours)->Name("BM_GenerateRsa/ours")->Arg(1024)->Arg(2048)->MinTime(3);
BENCHMARK(BM_GenerateRsa_peer)->Name("BM_GenerateRsa/peer")->Arg(1024)->Arg(2048)->MinTime(3);
// Registered separately under the same name because MinTime applies to a whole registration, and
// the slower 3072-bit search needs more time to gather enough iterations.
BENCHMARK(BM_GenerateRsa_ours)->Name("BM_GenerateRsa/ours")->Arg(3072)->MinTime(10);
BENCHMARK(BM_GenerateRsa_peer)->Name("BM_GenerateRsa/peer")->Arg(3072)->MinTime(10);

void BM_GenerateSecp256k1_ours(benchmark::State& state) {
  // Deriving the public key is part of the timed expression, to match the peer, which computes the
  // point from its secret.
  for (auto _ : state) benchmark::DoNotOptimize(PrivateKey::generate_secp256k1().public_key());
}
void BM_GenerateSecp256k1_peer(benchmark::State& state) {
  state.SetLabel("peer: random secret, seckey_verify and secp256k1_ec_pubkey_create");
  std::array<uint8_t, 32> secret;
  for (auto _ : state) {
    do {
      // A secret is valid when it is neither zero nor at or above the group order. Nearly all
      // 32-byte values pass, so the loop practically always runs once.
      fill_random(secret);
    } while (!secp256k1_ec_seckey_verify(peer_secp(), secret.data()));
    secp256k1_pubkey point;
    check(secp256k1_ec_pubkey_create(peer_secp(), &point, secret.data()));
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(BM_GenerateSecp256k1_ours)->Name("BM_GenerateSecp256k1/ours");
BENCHMARK(BM_GenerateSecp256k1_peer)->Name("BM_GenerateSecp256k1/peer");

// ---- AES-256-CBC in place -------------------------------------------------------------------

// A context set up for AES-256-CBC once, as a careful caller keeps one: each use then only
// loads key and vector (a null cipher keeps the one set up).
EVP_CIPHER_CTX* peer_cipher_ctx(const AesKey& key, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The slice holds the 32-byte key followed by the 16-byte vector, hence the offset of 32. An enc
  // of 1 encrypts and 0 decrypts. The caller owns the returned context and frees it.
  check(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.as_slice().data(), key.as_slice().data() + 32, enc));
  return ctx;
}

void BM_AesEncrypt_ours(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  AesKey key = AesKey::random();
  std::vector<uint8_t> buf(AesKey::padded_len(len), 0x5A);
  for (auto _ : state) {
    // The buffer is not refilled between passes, so each one encrypts the output of the last. The
    // work depends on the length, not on the contents.
    benchmark::DoNotOptimize(key.inplace_encrypt(buf, len));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
void BM_AesEncrypt_peer(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  AesKey key = AesKey::random();
  // Padding adds 1 to 16 bytes, a full block when the length is already a multiple of 16: 1472
  // bytes become 1488, and 65536 become 65552. The buffer needs that room because the final call
  // writes past len.
  std::vector<uint8_t> buf(AesKey::padded_len(len), 0x5A);
  state.SetLabel("peer: EVP AES-256-CBC, one context set up once and re-keyed per call");
  EVP_CIPHER_CTX* ctx = peer_cipher_ctx(key, 1);
  for (auto _ : state) {
    int a = 0;
    int b = 0;
    // Reloading the vector restarts the chain; without it a pass would carry on from the state
    // left by the previous one.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.as_slice().data(), key.as_slice().data() + 32, 1);
    // Output may overwrite input because both pointers are equal. For 1472 bytes this sets a to
    // 1472, and the final call adds the padding block, so b is 16.
    EVP_EncryptUpdate(ctx, buf.data(), &a, buf.data(), static_cast<int>(len));
    EVP_EncryptFinal_ex(ctx, buf.data() + a, &b);
    benchmark::DoNotOptimize(a + b);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_AesEncrypt_ours)->Name("BM_AesEncrypt/ours")->Arg(1472)->Arg(65536);
BENCHMARK(BM_AesEncrypt_peer)->Name("BM_AesEncrypt/peer")->Arg(1472)->Arg(65536);

void BM_AesDecrypt_ours(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  AesKey key = AesKey::random();
  std::vector<uint8_t> plain(AesKey::padded_len(len), 0x5A);
  // From here on plain holds ciphertext, clen bytes long. It serves as the master copy for the
  // loop.
  const size_t clen = *key.inplace_encrypt(plain, len);
  std::vector<uint8_t> buf(plain.size());
  for (auto _ : state) {
    // Decrypting in place destroys the ciphertext, so each pass starts by restoring it. Both
    // decrypt benchmarks include this copy in their time.
    std::memcpy(buf.data(), plain.data(), clen);
    benchmark::DoNotOptimize(key.inplace_decrypt(buf, clen));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
void BM_AesDecrypt_peer(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  AesKey key = AesKey::random();
  std::vector<uint8_t> plain(AesKey::padded_len(len), 0x5A);
  const size_t clen = *key.inplace_encrypt(plain, len);
  std::vector<uint8_t> buf(plain.size());
  state.SetLabel("peer: EVP AES-256-CBC, one context set up once and re-keyed per call");
  EVP_CIPHER_CTX* ctx = peer_cipher_ctx(key, 0);
  for (auto _ : state) {
    std::memcpy(buf.data(), plain.data(), clen);
    int a = 0;
    int b = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.as_slice().data(), key.as_slice().data() + 32, 0);
    // With padding on, the last block is held back until the final call checks it. For clen 1488,
    // a is 1472 and b is 0, as the last block is all padding.
    EVP_DecryptUpdate(ctx, buf.data(), &a, buf.data(), static_cast<int>(clen));
    EVP_DecryptFinal_ex(ctx, buf.data() + a, &b);
    benchmark::DoNotOptimize(a + b);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  // Counts the plaintext length rather than clen, so the throughput compares directly with the
  // encrypt figures.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_AesDecrypt_ours)->Name("BM_AesDecrypt/ours")->Arg(1472)->Arg(65536);
BENCHMARK(BM_AesDecrypt_peer)->Name("BM_AesDecrypt/peer")->Arg(1472)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
