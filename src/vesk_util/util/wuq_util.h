// The identity files of {root}/etc/desc read without a cache: <name>.desc (a standard object,
// usually the Device) with <name>.sec (its private key), and device objects read one per file
// or from every ".desc" file of a folder tree, with their device ids.
//
//   VESK_TRY(auto pair, wuq_util::get_default_device_desc());   // device.desc + device.sec
//   auto sn = wuq_util::load_device_objects_list(dir / "sn");   // never fails
//   const DeviceObjectList& sns = wuq_util::get_sn_desc();      // local list, else built-in
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/standard_object.h"

namespace vesk_util {

// Device objects with their ids, in the order they were read.
using DeviceObjectList = std::vector<std::pair<vesk_base::DeviceId, vesk_base::Device>>;

namespace wuq_util {

// The key file is read first; decoder and I/O errors come back unchanged.
[[nodiscard]] vesk_base::ZarvyResult<std::pair<vesk_base::StandardObject, vesk_base::PrivateKey>> get_desc_from_file(
    const std::filesystem::path& desc_file, const std::filesystem::path& sec_file);
// The same, NotMatch "not device desc" for another object type.
[[nodiscard]] vesk_base::ZarvyResult<std::pair<vesk_base::Device, vesk_base::PrivateKey>> get_device_from_file(
    const std::filesystem::path& desc_file, const std::filesystem::path& sec_file);
[[nodiscard]] vesk_base::ZarvyResult<std::pair<vesk_base::Device, vesk_base::PrivateKey>> get_default_device_desc();

// Zero or one entry: a file that does not decode as a device is logged and left out.
DeviceObjectList load_device_object(const std::filesystem::path& file);
// Every ".desc" file below the folder that decodes as a device.
DeviceObjectList load_device_objects_list(const std::filesystem::path& folder);
// The operator's super nodes: the folder "sn" of {root}/etc/desc, else the file "sn.desc".
DeviceObjectList load_local_sn_desc();
// The built-in super-node list of the process's release channel; empty on the stable channel,
// which has none (logged at warn level). A built-in text that does not parse is a broken build.
DeviceObjectList load_default_sn_desc();
// The process's super nodes: the local list when it has entries, else the built-in list. Each is
// loaded on first use, once even with concurrent first callers, and never changes afterwards;
// the built-in list is not loaded at all while a local list exists.
const DeviceObjectList& get_sn_desc();

// The whole file; the converted I/O error on failure.
[[nodiscard]] vesk_base::ZarvyResult<vesk_base::Bytes> read_file_bytes(const std::filesystem::path& file);

}  // namespace wuq_util
}  // namespace vesk_util
