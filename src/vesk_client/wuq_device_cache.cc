#include "vesk_client/wuq_device_cache.h"

#include <mutex>

#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"

namespace vesk_client {
namespace {

using vesk_base::Device;
using vesk_base::DeviceId;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

constexpr std::string_view kTarget = "vesk_client::wuq_device_cache";

ZarvyResult<void> check_id(const DeviceId& id, const Device& device) {
  VESK_TRY(DeviceId got, device.desc_device_id());
  if (got != id) {
    return ZarvyError(ZarvyErrorCode::NotMatch,
                      "device id dismatch, expect=" + id.to_string() + ", got=" + got.to_string());
  }
  return {};
}

}  // namespace

WuqDeviceCache::WuqDeviceCache(vesk_meta_lib::MetaClient meta) : s_(std::make_shared<State>(std::move(meta))) {}

bool WuqDeviceCache::add_checked(const DeviceId& id, Device device) {
  if (auto ok = check_id(id, device); !ok) {
    VESK_LOG_WARN(kTarget, "wuq cache refuses device under {}: {}", id.to_string(), ok.error().to_string());
    return false;
  }
  std::unique_lock lock(s_->mu);
  s_->devices.insert_or_assign(id, std::move(device));
  return true;
}

void WuqDeviceCache::add(const DeviceId& id, Device device) { (void)add_checked(id, std::move(device)); }

void WuqDeviceCache::flush(const DeviceId& id) {
  std::unique_lock lock(s_->mu);
  s_->devices.erase(id);
}

std::optional<Device> WuqDeviceCache::cached(const DeviceId& id) const {
  std::shared_lock lock(s_->mu);
  auto it = s_->devices.find(id);
  if (it == s_->devices.end()) return std::nullopt;
  return it->second;
}

vesk_runtime::Task<ZarvyResult<Device>> WuqDeviceCache::search(DeviceId id) const {
  VESK_LOG_INFO(kTarget, "wuq cache search id {}", id.to_string());
  if (auto d = cached(id)) co_return std::move(*d);
  std::shared_ptr<State> s = s_;
  VESK_CO_TRY(vesk_base_meta::SavedMetaObject saved, co_await s->meta.get_desc(id.object_id()));
  auto* device = std::get_if<vesk_base_meta::SavedMetaObject::kDevice>(&saved.value);
  if (!device) co_return ZarvyError(ZarvyErrorCode::NotMatch, "");
  // The chain is reached over plain HTTP: what comes back is the device only if its id says so.
  VESK_CO_TRY(check_id(id, *device));
  {
    std::unique_lock lock(s->mu);
    s->devices.insert_or_assign(id, *device);
  }
  co_return std::move(*device);
}

void WuqDeviceCache::get(const DeviceId& id, std::function<void(std::optional<Device>)> done) {
  VESK_LOG_INFO(kTarget, "wuq cache get id {}", id.to_string());
  if (auto d = cached(id)) return done(std::move(d));
  auto run = [](WuqDeviceCache self, DeviceId id,
                std::function<void(std::optional<Device>)> done) -> vesk_runtime::Task<void> {
    auto found = co_await self.search(id);
    done(found ? std::optional<Device>(std::move(found).value()) : std::nullopt);
  };
  (void)vesk_runtime::spawn(run(WuqDeviceCache(s_), id, std::move(done)));
}

std::unique_ptr<vesk_wuq::OuterDeviceCache> WuqDeviceCache::clone_cache() const {
  return std::unique_ptr<vesk_wuq::OuterDeviceCache>(new WuqDeviceCache(s_));
}

}  // namespace vesk_client
