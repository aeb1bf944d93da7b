/*
 * Derives one 48-byte key at both ends of a secp256k1 exchange. encapsulate and decapsulate both
 * end in derive, which multiplies a point by the caller's secret and runs HKDF over two serialized
 * points. The sender's point must come first on both sides, so encapsulate recomputes it from its
 * secret while decapsulate receives it as `peer`.
 */
#include "vesk_base/crypto/ecies.h"

#include <openssl/crypto.h>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/hkdf.h"
#include "vesk_base/crypto/internal/secp256k1_context.h"
#include "vesk_base/crypto/random.h"

namespace vesk_base::ecies {
namespace {

constexpr const char* kTarget = "vesk_base::crypto::ecies";
constexpr size_t kUncompressed = 65;

void serialize_uncompressed(const secp256k1_pubkey& p, uint8_t* out) {
  // `len` is in and out: it must hold the room in `out` on entry, at least 65 bytes for this form.
  size_t len = kUncompressed;
  secp256k1_ec_pubkey_serialize(crypto_internal::secp_context(), out, &len, &p, SECP256K1_EC_UNCOMPRESSED);
}

// HKDF over first || (shared * secret), both uncompressed.
ZarvyResult<DerivedKey> derive(const secp256k1_pubkey& first, const secp256k1_pubkey& other,
                               const SecretBytes& secret) {
  // The multiplication overwrites its point, so it works on a copy. It fails for a secret that is
  // zero or not below the group order.
  secp256k1_pubkey shared = other;
  if (!secp256k1_ec_pubkey_tweak_mul(crypto_internal::secp_context(), &shared, secret.data())) {
    VESK_LOG_ERROR(kTarget, "secp256k1 point multiplication error: invalid secret");
    return ZarvyError(ZarvyErrorCode::InvalidParam, "secp256k1 point multiplication error: invalid secret");
  }
  std::array<uint8_t, 2 * kUncompressed> ikm;
  serialize_uncompressed(first, ikm.data());
  serialize_uncompressed(shared, ikm.data() + kUncompressed);
  DerivedKey out;
  auto r = hkdf_sha256(ikm, {}, {}, out);
  // Wiped before the result is checked, so the shared point is cleared from this buffer on failure
  // too.
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (!r) return std::move(r).error();
  return out;
}

}  // namespace

std::pair<SecretBytes, secp256k1_pubkey> generate_keypair() {
  const secp256k1_context* ctx = crypto_internal::secp_context();
  SecretBytes secret;
  do {
    fill_random(secret);
  } while (!secp256k1_ec_seckey_verify(ctx, secret.data()));
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_create(ctx, &point, secret.data())) vesk_fatal("secp256k1 point of a verified secret failed");
  return {secret, point};
}

ZarvyResult<DerivedKey> encapsulate(const SecretBytes& secret, const secp256k1_pubkey& peer) {
  secp256k1_pubkey own;
  if (!secp256k1_ec_pubkey_create(crypto_internal::secp_context(), &own, secret.data())) {
    VESK_LOG_ERROR(kTarget, "secp256k1 point multiplication error: invalid secret");
    return ZarvyError(ZarvyErrorCode::InvalidParam, "secp256k1 point multiplication error: invalid secret");
  }
  return derive(own, peer, secret);
}

ZarvyResult<DerivedKey> decapsulate(const secp256k1_pubkey& peer, const SecretBytes& secret) {
  // `peer` is both the sender's point to hash first and the point to multiply.
  return derive(peer, peer, secret);
}

}  // namespace vesk_base::ecies
