// Signer: the interface through which the system signs (a key held in memory here; others may
// hold their keys elsewhere). It runs on the caller's thread and finishes before returning.
#pragma once

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/crypto/signature.h"

namespace vesk_base {

class Signer {
 public:
  virtual ~Signer() = default;
  // A signature of `data` by this signer, naming `source` as who signed.
  virtual ZarvyResult<Signature> sign(ByteSpan data, const SignatureSource& source) const = 0;
};

}  // namespace vesk_base
