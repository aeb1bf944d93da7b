// The identity files of the etc/desc folder: device.desc (the Device object), device.sec (its
// private key, owner-only from creation) and zone_owner.desc (the owner's People object). Each
// file holds exactly one encoding and nothing else; each is replaced atomically, so a failed or
// interrupted write leaves the previous file whole.
//
//   VESK_TRY(write_device_identity(desc_dir, device, key));
//   VESK_TRY(auto id, load_device_identity(desc_dir));   // the device and its key
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/people.h"

namespace vesk_base {

inline constexpr std::string_view kDeviceDescFile = "device.desc";
inline constexpr std::string_view kDeviceSecFile = "device.sec";
inline constexpr std::string_view kZoneOwnerDescFile = "zone_owner.desc";

// The key first (mode 0600 from its first byte), then the device object (0644).
ZarvyResult<void> write_device_identity(const std::filesystem::path& desc_dir, const Device& device,
                                        const PrivateKey& key);
ZarvyResult<void> write_zone_owner(const std::filesystem::path& desc_dir, const People& owner);

// A named identity: <name>.desc read as a standard object, which must be a Device (else
// InvalidData "unsupport desc type! file=<path>"), then <name>.sec as the private key.
ZarvyResult<std::pair<Device, PrivateKey>> load_device_identity(const std::filesystem::path& desc_dir,
                                                                std::string_view name = "device");

// device.desc read as a Device (another type fails Unmatch), with the bytes its encoding used.
ZarvyResult<std::pair<Device, size_t>> load_device_desc(const std::filesystem::path& path);

}  // namespace vesk_base
