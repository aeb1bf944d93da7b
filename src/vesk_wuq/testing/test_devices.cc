#include "vesk_wuq/testing/test_devices.h"

#include <string>

#include "vesk_base/crypto/testing/test_keys.h"

namespace vesk_wuq::testing {

namespace {
TestDevice make(vesk_base::PrivateKey key, uint32_t tag) {
  uint8_t seed[16] = {0x77, uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), uint8_t(tag >> 24)};
  vesk_base::Device dev = vesk_base::Device::create(std::nullopt, vesk_base::UniqueId::create(seed),
                                       {vesk_base::Endpoint(vesk_base::Protocol::Udp,
                                                            vesk_base::IpAddr::v4({127, 0, 0, 1}), 8050)},
                                       {}, {}, key.public_key(), vesk_base::Area(), 0)
                 .build();
  dev.desc.create_time = 13000000000000000ULL;
  if (dev.body) {
    dev.body->update_time = 13000000000000001ULL;
    dev.body->content.name = "test-" + std::to_string(tag);
  }
  auto id = *dev.desc_device_id();
  auto signer = std::make_shared<vesk_base::RsaCPUObjectSigner>(key.public_key(), key);
  return TestDevice{std::move(key), std::move(dev), id, std::move(signer)};
}
}  // namespace

TestDevice secp_device(uint8_t n, uint8_t tag) { return make(vesk_base::testing::fixed_secp256k1_key(n), tag); }
TestDevice rsa_device(uint32_t bits, uint8_t tag) { return make(vesk_base::testing::fixed_rsa_key(bits), tag); }
TestDevice tagged_device(vesk_base::PrivateKey key, uint32_t tag) { return make(std::move(key), tag); }

}  // namespace vesk_wuq::testing
