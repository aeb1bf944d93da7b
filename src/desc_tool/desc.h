// Building a new device identity: a Device object and the private key that signs for it.
//
//   auto id = desc_tool::create_device_desc(std::nullopt, 0, 2048, "0a1b2c3d4e5f", std::nullopt,
//                                           {}, {}, std::nullopt);
//   if (!id) return error;            // the failure was logged
//   use(id->device, id->private_key);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/area.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/object_id.h"

namespace desc_tool {

struct DeviceIdentity {
  vesk_base::Device device;
  vesk_base::PrivateKey private_key;
};

// A device with the given settings and a fresh key: RSA of `key_bits` when it is 1024 or more,
// secp256k1 below. The unique id is the first 16 bytes of `unique_id`, zero-padded. Without an
// area the default one is used (with a warning). With `folder`, the key and the device are also
// written there as <device id>.sec (owner-only) and <device id>.desc. Nothing is returned when
// an endpoint text does not parse, the key cannot be made or a file cannot be written; the
// reason is logged.
std::optional<DeviceIdentity> create_device_desc(std::optional<vesk_base::Area> area, uint8_t category,
                                                 uint32_t key_bits, std::string_view unique_id,
                                                 std::optional<vesk_base::ObjectId> owner,
                                                 const std::vector<std::string>& endpoints,
                                                 std::vector<vesk_base::DeviceId> sn_list,
                                                 const std::optional<std::filesystem::path>& folder);

}  // namespace desc_tool
