// An observer of the asymmetric key operations this process does: signing and opening a sealed
// key with a private key; verifying, sealing and building the OpenSSL form of an RSA public key
// from its DER. For tests that check a set-up does each only as often as its exchange needs, on
// the side that needs it. No observer: one relaxed load per operation, which is itself tens of
// microseconds for RSA. The observer runs on the operating thread and must be thread-safe.
//
//   vesk_base::set_key_op_observer([](vesk_base::KeyOp op, const vesk_base::PublicKey* pub,
//                                     const vesk_base::PrivateKey* priv) { ... });
//   ...
//   vesk_base::set_key_op_observer(nullptr);
#pragma once

#include <cstdint>

namespace vesk_base {

class PublicKey;
class PrivateKey;

enum class KeyOp : uint8_t {
  Sign,      // private
  Open,      // private: a sealed key, or RSA data, decrypted
  Verify,    // public
  Seal,      // public: a key or data encrypted to it
  ParseRsa,  // an RSA public key's OpenSSL form built from its DER
};

// Exactly one of `pub` (Verify, Seal, ParseRsa) and `priv` (Sign, Open) is set.
using KeyOpObserver = void (*)(KeyOp op, const PublicKey* pub, const PrivateKey* priv);

// Replaces the observer; nullptr removes it.
void set_key_op_observer(KeyOpObserver observer);

namespace crypto_internal {
void report_key_op(KeyOp op, const PublicKey* pub, const PrivateKey* priv);
}  // namespace crypto_internal

}  // namespace vesk_base
