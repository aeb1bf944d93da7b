// The crypto library keeps state per thread (its error queue above all) that it frees only as
// the thread is torn down. A detached thread that ends while the process exits can be torn
// down past the point where the leak checker looks, and that state is then reported lost. A
// thread of ours that used cryptography ends its work with `release_crypto_thread_state()`, so
// nothing of the library's outlives the work; later use on the thread sets it up again.
//
//   std::thread([] {
//     work_that_decrypts();
//     vesk_base::release_crypto_thread_state();
//   }).detach();
#pragma once

namespace vesk_base {

// Frees the calling thread's crypto library state. Harmless on a thread that never used it.
void release_crypto_thread_state();

}  // namespace vesk_base
