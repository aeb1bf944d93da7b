// Verifier: the interface through which the system checks signatures. It runs on the caller's
// thread and never fails: every problem answers false.
#pragma once

#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/crypto/signature.h"

namespace vesk_base {

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual bool verify(ByteSpan data, const Signature& sign) const = 0;
};

}  // namespace vesk_base
