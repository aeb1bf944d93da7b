// The OpenSSL library's one-time set-up, private to the crypto module.
//
//   [[maybe_unused]] const bool kOpenSslReady = crypto_internal::init_openssl();  // file scope
#pragma once

namespace vesk_base::crypto_internal {

// Sets OpenSSL up without its teardown at process exit, once; the files of this module that call
// OpenSSL call this from a static initialiser, so it comes before the library's first use. That
// teardown runs among the exit handlers while other threads may still be running (one ended by a
// handler registered earlier, a connection's reader woken as the process exits): a thread that
// used OpenSSL and ended after it left its per-thread error state behind for good.
bool init_openssl();

}  // namespace vesk_base::crypto_internal
