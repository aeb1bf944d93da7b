/*
 * Loads a device description and, where there is one, its private key from a pair of files named
 * after the device, and remembers each success by name. A lookup goes to the cache first and reads
 * the files only on a miss. Cache and loader sit together behind one mutex.
 */
#include "vesk_util/util/local_device_manager.h"

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/objects/standard_object.h"
#include "vesk_util/util/wuq_util.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::util::local_device_manager";
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

}  // namespace

vesk_base::ZarvyResult<DeviceInfo> LocalDeviceManagerImpl::load_direct(std::string_view name) const {
  // The suffix is appended rather than swapped in, so a name with a dot stays whole: "a.b" gives
  // "a.b.desc".
  std::filesystem::path desc = dir_ / (std::string(name) + ".desc");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(desc, ec)) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound, "desc file not exists! file=" + desc.string());
  }
  auto bytes = wuq_util::read_file_bytes(desc);
  // A read error is turned into a decode result, so the single check below reports unreadable and
  // malformed files alike as InvalidFormat.
  auto obj = bytes ? vesk_base::StandardObject::raw_decode(*bytes)
                   : vesk_base::DecodeResult<vesk_base::StandardObject>(bytes.error());
  if (!obj) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "load desc file error! file=" + desc.string() + ", " + obj.error().to_string());
  }
  VESK_LOG_INFO(kTarget, "load desc success! file={}", desc.string());
  const vesk_base::Device* dev = obj->first.as<vesk_base::Device>();
  if (!dev) {
    return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::UnSupport,
        "unsupport desc type! file=" + desc.string() + ", desc=" + std::string(obj->first.case_name()));
  }
  DeviceInfo info{*dev, std::nullopt};
  std::filesystem::path sec = dir_ / (std::string(name) + ".sec");
  // A missing key file is no error: the device is returned with private_key empty, and load caches
  // that answer too, so a key file added later goes unseen while the entry stays.
  if (!std::filesystem::is_regular_file(sec, ec)) {
    VESK_LOG_WARN(kTarget, "sec file not exists! file={}", sec.string());
    return info;
  }
  auto key_bytes = wuq_util::read_file_bytes(sec);
  auto key = key_bytes ? vesk_base::PrivateKey::raw_decode(*key_bytes)
                       : vesk_base::DecodeResult<vesk_base::PrivateKey>(key_bytes.error());
  if (!key) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "load sec file error! file=" + sec.string() + ", " + key.error().to_string());
  }
  VESK_LOG_INFO(kTarget, "load sec success! file={}", sec.string());
  info.private_key = std::move(key->first);
  return info;
}

LocalDeviceManager::LocalDeviceManager() : LocalDeviceManager(root_layout().desc_dir()) {}

LocalDeviceManager::LocalDeviceManager(std::filesystem::path dir)
    : shared_(std::make_shared<Shared>(std::move(dir))) {}

vesk_base::ZarvyResult<DeviceInfo> LocalDeviceManager::load(std::string_view name) const {
  // Held across the file reads as well, so threads asking for the same new name at once do not
  // both load it.
  std::lock_guard lock(shared_->mu);
  auto& list = shared_->impl.list_;
  if (auto it = list.find(std::string(name)); it != list.end()) return it->second;
  // Returns here on failure, before anything is stored, so the next call for that name tries the
  // files again.
  VESK_TRY(DeviceInfo info, shared_->impl.load_direct(name));
  list.emplace(std::string(name), info);
  return info;
}

const LocalDeviceManager& local_device_manager() {
  // Made on first use and never destroyed, so code running during program exit can still use it.
  static const LocalDeviceManager* m = new LocalDeviceManager();
  return *m;
}

}  // namespace vesk_util
