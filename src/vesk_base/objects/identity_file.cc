#include "vesk_base/objects/identity_file.h"

#include <fmt/format.h>

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_base/objects/object_file.h"
#include "vesk_base/objects/standard_object.h"

namespace vesk_base {

namespace {
ZarvyResult<Bytes> read_file(const std::filesystem::path& path) {
  Bytes buf;
  VESK_TRY(read_object_file_append(path, buf));
  return buf;
}
}  // namespace

ZarvyResult<void> write_device_identity(const std::filesystem::path& desc_dir, const Device& device,
                                        const PrivateKey& key) {
  VESK_TRY(Bytes key_bytes, to_vec(key));
  VESK_TRY(Bytes dev_bytes, device.encode_to_vec());
  VESK_TRY(write_file_atomic(desc_dir / kDeviceSecFile, key_bytes, 0600));
  return write_file_atomic(desc_dir / kDeviceDescFile, dev_bytes, 0644);
}

ZarvyResult<void> write_zone_owner(const std::filesystem::path& desc_dir, const People& owner) {
  VESK_TRY(Bytes bytes, owner.encode_to_vec());
  return write_file_atomic(desc_dir / kZoneOwnerDescFile, bytes, 0644);
}

ZarvyResult<std::pair<Device, PrivateKey>> load_device_identity(const std::filesystem::path& desc_dir,
                                                                std::string_view name) {
  const std::filesystem::path desc_path = desc_dir / (std::string(name) + ".desc");
  VESK_TRY(Bytes desc_bytes, read_file(desc_path));
  VESK_TRY(auto obj, StandardObject::raw_decode(desc_bytes));
  const Device* dev = obj.first.as<Device>();
  if (!dev) {
    return ZarvyError(ZarvyErrorCode::InvalidData, fmt::format("unsupport desc type! file={}", desc_path.string()));
  }
  VESK_TRY(Bytes key_bytes, read_file(desc_dir / (std::string(name) + ".sec")));
  VESK_TRY(auto key, PrivateKey::raw_decode(key_bytes));
  return std::pair<Device, PrivateKey>(*dev, std::move(key.first));
}

ZarvyResult<std::pair<Device, size_t>> load_device_desc(const std::filesystem::path& path) {
  Bytes buf;
  VESK_TRY(auto r, Device::Base::decode_from_file(path, buf));
  return std::pair<Device, size_t>(Device(std::move(r.first)), r.second);
}

}  // namespace vesk_base
