/*
 * Holds the process's single key operation observer in an atomic pointer, so it can be swapped
 * while other threads report operations through it.
 */
#include "vesk_base/crypto/key_ops.h"

#include <atomic>

namespace vesk_base {
namespace {
std::atomic<KeyOpObserver> g_observer{nullptr};
}  // namespace

void set_key_op_observer(KeyOpObserver observer) { g_observer.store(observer, std::memory_order_release); }

namespace crypto_internal {
void report_key_op(KeyOp op, const PublicKey* pub, const PrivateKey* priv) {
  if (KeyOpObserver o = g_observer.load(std::memory_order_acquire)) o(op, pub, priv);
}
}  // namespace crypto_internal

}  // namespace vesk_base
