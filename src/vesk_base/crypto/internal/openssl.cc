#include "vesk_base/crypto/internal/openssl.h"

#include <openssl/err.h>

namespace vesk_base::crypto_internal {

std::string take_openssl_error(std::string_view fallback) {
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
