// A Verifier over one public key held in memory.
#pragma once

#include "vesk_base/crypto/public_key.h"
#include "vesk_base/crypto/verifier.h"

namespace vesk_base {

class RsaCPUObjectVerifier : public Verifier {
 public:
  explicit RsaCPUObjectVerifier(PublicKey public_key) : public_key_(std::move(public_key)) {}

  bool verify(ByteSpan data, const Signature& sign) const override { return public_key_.verify(data, sign); }
  const PublicKey& public_key() const { return public_key_; }

 private:
  PublicKey public_key_;
};

}  // namespace vesk_base
