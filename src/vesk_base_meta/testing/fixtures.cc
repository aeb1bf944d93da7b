/*
 * Builds the tests' keys and objects from a one-byte seed. Each object is built with default
 * contents first, then its public key and times are written over whatever the builder put there,
 * so that encodings and hashes repeat between runs.
 */
#include "vesk_base_meta/testing/fixtures.h"

#include "vesk_base/crypto/testing/test_keys.h"

namespace vesk_base_meta::testing {

using namespace vesk_base;

PrivateKey test_key(uint8_t seed) { return vesk_base::testing::fixed_secp256k1_key(seed); }

Device test_device(const PrivateKey& key, uint8_t seed) {
  UniqueId::Array uid{};
  // All bytes of the id equal the seed, so devices of different seeds differ even when they share
  // a key.
  uid.fill(seed);
  Device d = NamedObjectBuilder<DeviceDescContent, DeviceBodyContent>(DeviceDescContent{UniqueId(uid)},
                                                                      DeviceBodyContent{})
                 .build();
  d.desc.public_key = key.public_key();
  // Seed 1 gives 13'300'000'000'000'001.
  d.desc.create_time = 13'300'000'000'000'000ull + seed;
  d.body->update_time = 13'300'000'000'000'000ull + seed;
  return d;
}

People test_people(const PrivateKey& key, uint8_t seed) {
  People p = NamedObjectBuilder<PeopleDescContent, PeopleBodyContent>(PeopleDescContent{}, PeopleBodyContent{}).build();
  p.desc.public_key = key.public_key();
  p.desc.create_time = 13'300'000'000'000'000ull + seed;
  p.body->update_time = 13'300'000'000'000'000ull + seed;
  return p;
}

SavedMetaObject saved_device(const Device& dev) {
  return SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kDevice>, dev)};
}

}  // namespace vesk_base_meta::testing
