// The process-wide, caching loader of identities by name from {root}/etc/desc: <name>.desc
// must hold a Device, <name>.sec its key (optional). An identity is read from disk once per
// process; a failed load is not cached.
//
//   VESK_TRY(DeviceInfo info, local_device_manager().load("device"));
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vesk_base/base/error.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/device.h"

namespace vesk_util {

struct DeviceInfo {
  vesk_base::Device device;
  std::optional<vesk_base::PrivateKey> private_key;
};

class LocalDeviceManagerImpl {
 public:
  explicit LocalDeviceManagerImpl(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Reads the two files, ignoring the cache.
  [[nodiscard]] vesk_base::ZarvyResult<DeviceInfo> load_direct(std::string_view name) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  friend class LocalDeviceManager;
  std::unordered_map<std::string, DeviceInfo> list_;
  std::filesystem::path dir_;
};

// A shared handle: copies share one cache.
class LocalDeviceManager {
 public:
  // dir = {root}/etc/desc, fixed now.
  LocalDeviceManager();
  explicit LocalDeviceManager(std::filesystem::path dir);
  // A copy of the cached identity, read and cached on the first successful load of the name.
  [[nodiscard]] vesk_base::ZarvyResult<DeviceInfo> load(std::string_view name) const;

 private:
  struct Shared {
    explicit Shared(std::filesystem::path dir) : impl(std::move(dir)) {}
    std::mutex mu;  // held across the file reads: one reader of an identity at a time
    LocalDeviceManagerImpl impl;
  };
  std::shared_ptr<Shared> shared_;
};

// LOCAL_DEVICE_MANAGER: created on first use; bind the root folder before.
const LocalDeviceManager& local_device_manager();

}  // namespace vesk_util
