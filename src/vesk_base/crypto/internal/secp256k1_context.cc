#include "vesk_base/crypto/internal/secp256k1_context.h"

#include <array>
#include <cstdint>

#include <openssl/crypto.h>

#include "vesk_base/base/fatal.h"
#include "vesk_base/crypto/random.h"

namespace vesk_base::crypto_internal {
namespace {

secp256k1_context* make_context() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (ctx == nullptr) vesk_fatal("secp256k1 context creation failed");
  std::array<uint8_t, 32> seed;
  fill_random(seed);
  if (!secp256k1_context_randomize(ctx, seed.data())) vesk_fatal("secp256k1 context randomisation failed");
  OPENSSL_cleanse(seed.data(), seed.size());
  return ctx;
}

}  // namespace

const secp256k1_context* secp_context() {
  // Lives as long as the process: threads may still sign while static destructors run.
  static const secp256k1_context* const ctx = make_context();
  return ctx;
}

}  // namespace vesk_base::crypto_internal
