#include "vesk_wuq/finder/device_cache.h"

#include "vesk_base/base/log.h"
#include "vesk_base/base/log_limiter.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::finder::device_cache";
}

bool device_body_signed(const Device& device) {
  if (!device.body) return false;
  const auto& signs = device.signs.body_signs();
  if (!signs || signs->empty()) return false;
  auto hash = device.body->raw_hash_value();
  if (!hash) return false;
  for (const auto& sign : *signs) {
    if (device.desc.public_key.verify(hash->as_slice(), sign)) return true;
  }
  return false;
}

DeviceCache::DeviceCache(DeviceCacheConfig config, const vesk_base::Clock& clock,
                         std::unique_ptr<OuterDeviceCache> outer)
    : clock_(clock),
      outer_(std::move(outer)),
      dynamic_(std::chrono::duration_cast<vesk_base::ExpiringLruCache<DeviceId, Device>::Duration>(config.expire),
               static_cast<size_t>(config.capacity)) {}

bool DeviceCache::matches(const DeviceId& id, const Device& device) const {
  auto calc = device.desc_device_id();
  if (calc && *calc == id) return true;
  VESK_LOG_ERROR(kTarget, "add device but unmatch device_id! param_id={}, calc_id={}", id.to_string(),
                 calc ? calc->to_string() : std::string("?"));
  return false;
}

void DeviceCache::tell_outer(const DeviceId& id, const Device& device) const {
  if (outer_) outer_->clone_cache()->add(id, device);
}

bool DeviceCache::add_static(const DeviceId& id, const Device& device) {
  if (!matches(id, device)) return false;
  {
    std::lock_guard lock(mutex_);
    static_.insert_or_assign(id, device);
  }
  tell_outer(id, device);
  return true;
}

bool DeviceCache::add(const DeviceId& id, const Device& device) {
  if (!matches(id, device)) return false;
  // Its endpoints are what later connections dial: only the device itself may state them.
  if (!device_body_signed(device)) {
    // Any stranger's handshake can bring one: a line a second.
    static vesk_base::LogLimiter unsigned_log;
    uint64_t held = 0;
    if (unsigned_log.allow(clock_.now(), held)) {
      VESK_LOG_WARN(kTarget, "add device but body not signed by the device, id={} ({} more not logged)",
                    id.to_string(), held);
    }
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    dynamic_.insert(id, device, clock_.now());
  }
  tell_outer(id, device);
  return true;
}

std::optional<Device> DeviceCache::get_inner(const DeviceId& id) const {
  std::lock_guard lock(mutex_);
  if (auto it = static_.find(id); it != static_.end()) return it->second;
  if (Device* d = dynamic_.get(id, clock_.now())) return *d;
  return std::nullopt;
}

void DeviceCache::get(const DeviceId& id, std::function<void(std::optional<Device>)> done) const {
  std::optional<Device> found = get_inner(id);
  if (found || !outer_) {
    done(std::move(found));
    return;
  }
  outer_->get(id, std::move(done));
}

void DeviceCache::remove_inner(const DeviceId& id) {
  std::lock_guard lock(mutex_);
  dynamic_.erase(id);
}

size_t DeviceCache::static_len() const {
  std::lock_guard lock(mutex_);
  return static_.size();
}

size_t DeviceCache::dynamic_len() const {
  std::lock_guard lock(mutex_);
  return dynamic_.size();
}

}  // namespace vesk_wuq
