// Devices with fixed keys and fixed times for the transport's byte-vector tests: the same
// arguments give the same object bytes in every run.
#pragma once

#include <cstdint>
#include <memory>

#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_base/objects/device.h"

namespace vesk_wuq::testing {

struct TestDevice {
  vesk_base::PrivateKey key;
  vesk_base::Device device;
  vesk_base::DeviceId id;
  std::shared_ptr<const vesk_base::Signer> signer;
};

// A secp256k1 device whose secret scalar is `n`, or an RSA device of the fixed key of `bits`.
// `tag` goes into the unique id and the body's name, so two devices of one key differ.
TestDevice secp_device(uint8_t n, uint8_t tag = 0);
TestDevice rsa_device(uint32_t bits, uint8_t tag = 0);

// A device of `key` told apart by a wider tag, for runs that make more devices than the 8-bit
// tag above can tell apart (the secp256k1 scalar 0 is no key at all). A tag below 256 gives the
// same device as the functions above.
//
//   TestDevice d = tagged_device(vesk_base::testing::fixed_rsa_key(2048), 70000);
TestDevice tagged_device(vesk_base::PrivateKey key, uint32_t tag);

}  // namespace vesk_wuq::testing
