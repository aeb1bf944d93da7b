/*
 * Runs HKDF-SHA256 through OpenSSL's KDF interface. Each call makes a fresh context from one
 * shared algorithm handle, describes its inputs in a parameter list and derives straight into the
 * caller's buffer. Failures are logged and returned as CryptoError with OpenSSL's queued text.
 */
#include "vesk_base/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/internal/openssl.h"

namespace vesk_base {
namespace {

constexpr const char* kTarget = "vesk_base::crypto::hkdf";

EVP_KDF* hkdf_kdf() {
  // Fetched once: an implicit fetch on every derivation costs more than the derivation.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

ZarvyResult<void> hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                              std::span<const uint8_t> info, std::span<uint8_t> out) {
  using crypto_internal::KdfCtxPtr;
  EVP_KDF* kdf = hkdf_kdf();
  // A failed fetch also ends up as a null context, so one check covers both failures.
  KdfCtxPtr ctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
  if (!ctx) {
    std::string msg = "hkdf unavailable: " + crypto_internal::take_openssl_error("no HKDF");
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::CryptoError, std::move(msg));
  }
  // The parameter constructor takes a non-const char pointer, and length 0 makes it measure the
  // string itself.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The KDF only reads these buffers.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                                  ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  // The end marker must follow the last entry used; with no salt and no info it sits at index 2.
  params[n] = OSSL_PARAM_construct_end();
  // The size of `out` sets how much is derived; beyond 255 * 32 = 8160 bytes this call fails.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    std::string msg = "hkdf derive error: " + crypto_internal::take_openssl_error("derive failed");
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::CryptoError, std::move(msg));
  }
  return {};
}

}  // namespace vesk_base
