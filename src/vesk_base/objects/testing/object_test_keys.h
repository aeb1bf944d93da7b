// Keys, signatures and a device-shaped object for the object codec's tests.
#pragma once

#include <array>

#include "vesk_base/crypto/public_key.h"
#include "vesk_base/crypto/signature.h"
#include "vesk_base/crypto/testing/test_keys.h"
#include "vesk_base/objects/testing/object_test_types.h"

namespace vesk_base::test_keys {

inline const PublicKey& secp256k1_key() {
  static const PublicKey k = testing::fixed_secp256k1_key(1).public_key();
  return k;
}
inline const PublicKey& rsa2048_key() {
  static const PublicKey k = testing::fixed_rsa_key(2048).public_key();
  return k;
}
// A secp256k1-shaped signature made at `time` (its bytes are not a real signature).
inline Signature signature_at(uint64_t time) {
  std::array<uint8_t, 64> bytes;
  bytes.fill(static_cast<uint8_t>(time));
  return Signature(SignatureSource::ref_index(0), 0, time, *SignData::make(SignData::Kind::Ecc, bytes));
}

using DeviceObject = NamedObjectBase<testing_types::DeviceType>;

inline DeviceObject rsa_device() {
  DeviceObject d;
  d.desc.public_key = rsa2048_key();
  d.desc.owner = ObjectId();
  d.desc.create_time = 1;
  d.body.emplace();
  d.body->content.data = {1, 2, 3, 4};
  d.signs.set_desc_sign(signature_at(1));
  return d;
}

}  // namespace vesk_base::test_keys
