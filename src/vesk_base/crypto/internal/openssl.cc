/*
 * Sets OpenSSL up once per process and turns its per-thread error queue into error values.
 */
#include "vesk_base/crypto/internal/openssl.h"
#include "vesk_base/crypto/internal/openssl_init.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace vesk_base::crypto_internal {

bool init_openssl() {
  // With this flag OpenSSL registers no cleanup at exit, so code running late in shutdown can
  // still use it. The static makes later calls return the first result.
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  return done;
}

namespace {
[[maybe_unused]] const bool kOpenSslReady = init_openssl();
}  // namespace

std::string take_openssl_error(std::string_view fallback) {
  // Takes the oldest entry off the queue; the clear below drops the rest.
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(buf);
}

void clear_openssl_errors() { ERR_clear_error(); }

ZarvyError rsa_error(std::string debug_text) {
  return error_from_library(ZarvyOriginError::Kind::RsaError, debug_text);
}

ZarvyError rsa_error_from_queue(std::string_view fallback) {
  return rsa_error(take_openssl_error(fallback));
}

}  // namespace vesk_base::crypto_internal
