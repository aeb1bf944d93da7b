// A Signer over a key pair held in memory (the device's own key).
#pragma once

#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/public_key.h"
#include "vesk_base/crypto/signer.h"

namespace vesk_base {

// Holds copies of both keys for as long as its creator keeps it.
class RsaCPUObjectSigner : public Signer {
 public:
  RsaCPUObjectSigner(PublicKey public_key, PrivateKey private_key)
      : public_key_(std::move(public_key)), private_key_(std::move(private_key)) {}

  ZarvyResult<Signature> sign(ByteSpan data, const SignatureSource& source) const override {
    return private_key_.sign(data, source);
  }
  const PublicKey& public_key() const { return public_key_; }

 private:
  PublicKey public_key_;
  PrivateKey private_key_;
};

}  // namespace vesk_base
