// A value's hash: the SHA-256 of its hash form (raw_hash_encode, purpose Hash).
//
//   VESK_TRY(HashValue h, raw_hash_value(desc));
#pragma once

#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/crypto/hash.h"

namespace vesk_base {

template <class T>
ZarvyResult<HashValue> raw_hash_value(const T& v) {
  VESK_TRY(Bytes b, raw_hash_encode(v));
  return hash_data(ByteSpan(b));
}

}  // namespace vesk_base
