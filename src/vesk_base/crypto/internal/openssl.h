// Small owners for OpenSSL handles and the conversion of OpenSSL's error queue into our errors.
// Private to the crypto module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "vesk_base/base/error.h"

namespace vesk_base::crypto_internal {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// The oldest error of this thread's OpenSSL queue as text (or `fallback` when the queue is
// empty); the queue is emptied so later calls do not report stale errors.
std::string take_openssl_error(std::string_view fallback);

// Drops whatever the queue holds, for paths that must not reveal why OpenSSL failed.
void clear_openssl_errors();

// An RSA library failure: RsaError, "rsa error: " + the library's text, with the origin kept.
ZarvyError rsa_error(std::string debug_text);

// The RSA library failure made from the current OpenSSL error queue.
ZarvyError rsa_error_from_queue(std::string_view fallback);

}  // namespace vesk_base::crypto_internal
