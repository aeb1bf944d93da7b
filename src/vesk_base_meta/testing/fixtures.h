// Fixed objects and keys for the chain records' tests and for tests that talk to the chain
// double: same seed, same bytes, in every run.
//
//   PrivateKey key = test_key(1);
//   Device dev = test_device(key, 1);
//   SavedMetaObject saved = saved_device(dev);
#pragma once

#include <cstdint>

#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/people.h"
#include "vesk_base_meta/tx/saved_meta_object.h"

namespace vesk_base_meta::testing {

// A secp256k1 key fixed by `seed`.
vesk_base::PrivateKey test_key(uint8_t seed);
// A device owned by nobody, with `key`'s public half, a unique id and times fixed by `seed`.
vesk_base::Device test_device(const vesk_base::PrivateKey& key, uint8_t seed);
vesk_base::People test_people(const vesk_base::PrivateKey& key, uint8_t seed);
SavedMetaObject saved_device(const vesk_base::Device& dev);

}  // namespace vesk_base_meta::testing
