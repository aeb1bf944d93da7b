/*
 * Hands the calling thread's cleanup to OpenSSL's own thread stop.
 */
#include "vesk_base/crypto/thread_state.h"

#include <openssl/crypto.h>

namespace vesk_base {

void release_crypto_thread_state() { OPENSSL_thread_stop(); }

}  // namespace vesk_base
