/*
 * Files remote devices into a configured map, a main learnt map and a smaller map for learnt
 * devices whose tunnel is unconfirmed, all under one mutex. An insertion passes its checks before
 * the lock is taken and reaches the outer cache after it is released. Lookups go from the
 * configured map to the main one and then the unconfirmed one, and may move an entry between the
 * last two, which is why those are mutable. `sweep_if_due` locks the mutex itself, so it has to
 * run before its caller locks.
 */
#include "vesk_wuq/finder/device_cache.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>

#include "vesk_base/base/log.h"
#include "vesk_base/base/log_limiter.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::finder::device_cache";
// A sweep that dropped this many hands the heap's free memory back.
constexpr size_t kTrimAfter = 256;
}

// The key comes from the device's own description, so a pass ties the body to that key and not to
// an id; `add` therefore calls `matches` first. One verifying signature is enough, whatever the
// others are.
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

// An expiry of 300 s gives a sweep every 30 s, and one of 5 s is held at the 1 s floor.
// `unconfirmed_cap_` must stay declared before `unconfirmed_`, whose initialiser reads it.
DeviceCache::DeviceCache(DeviceCacheConfig config, const vesk_base::Clock& clock,
                         std::unique_ptr<OuterDeviceCache> outer, const Keystore* keys)
    : clock_(clock),
      outer_(std::move(outer)),
      keys_(keys),
      sweep_interval_(std::max<Lru::Duration>(std::chrono::seconds(1),
                                              std::chrono::duration_cast<Lru::Duration>(config.expire) / 10)),
      dynamic_(std::chrono::duration_cast<Lru::Duration>(config.expire), static_cast<size_t>(config.capacity)),
      unconfirmed_cap_(std::min<size_t>(static_cast<size_t>(config.capacity), kUnconfirmedShare)),
      unconfirmed_(std::chrono::duration_cast<Lru::Duration>(config.expire), unconfirmed_cap_) {}

void DeviceCache::promote(const DeviceId& id, vesk_base::SteadyTime now) const {
  Device* d = unconfirmed_.get(id, now);
  if (!d) return;
  // `d` points into `unconfirmed_`, so the device is moved out before the erase destroys its
  // entry.
  Device moved = std::move(*d);
  unconfirmed_.erase(id);
  dynamic_.insert(id, std::move(moved), now);
}

void DeviceCache::sweep_if_due(vesk_base::SteadyTime now) const {
  size_t gone = 0;
  {
    std::lock_guard lock(mutex_);
    if (now < next_sweep_) return;
    next_sweep_ = now + sweep_interval_;
    gone = dynamic_.remove_expired(now) + unconfirmed_.remove_expired(now);
  }
#ifdef __GLIBC__
  // Runs after the lock is released, so that other threads need not wait for the heap.
  if (gone >= kTrimAfter) (void)::malloc_trim(0);
#endif
}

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
    // A learnt copy of the same id stays where it is, hidden because `get_inner` looks here first.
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
  const vesk_base::SteadyTime now = clock_.now();
  sweep_if_due(now);
  {
    std::lock_guard lock(mutex_);
    // A device already in the main map stays there even when the key store no longer holds a live
    // key for it.
    if (confirmed(id) || dynamic_.peek(id, now)) {
      unconfirmed_.erase(id);
      dynamic_.insert(id, device, now);
    } else {
      // The next to go for room may have been confirmed since it was learnt: it moves over
      // instead.
      while (unconfirmed_.size() >= unconfirmed_cap_ && unconfirmed_.oldest() && confirmed(*unconfirmed_.oldest())) {
        // The id is copied because `promote` erases the entry `oldest()` points to and still needs
        // the id for its insertion.
        promote(DeviceId(*unconfirmed_.oldest()), now);
      }
      unconfirmed_.insert(id, device, now);
    }
  }
  tell_outer(id, device);
  return true;
}

std::optional<Device> DeviceCache::get_inner(const DeviceId& id) const {
  const vesk_base::SteadyTime now = clock_.now();
  sweep_if_due(now);
  std::lock_guard lock(mutex_);
  if (auto it = static_.find(id); it != static_.end()) return it->second;
  if (Device* d = dynamic_.get(id, now)) return *d;
  if (!unconfirmed_.peek(id, now)) return std::nullopt;
  // The key store is asked while `mutex_` is held, so it must not call back into this cache.
  if (confirmed(id)) promote(id, now);
  if (Device* d = dynamic_.get(id, now)) return *d;
  if (Device* d = unconfirmed_.get(id, now)) return *d;
  return std::nullopt;
}

// `get_inner` has released the lock by the time `done` runs, so the callback may use the cache
// again.
void DeviceCache::get(const DeviceId& id, std::function<void(std::optional<Device>)> done) const {
  std::optional<Device> found = get_inner(id);
  if (found || !outer_) {
    done(std::move(found));
    return;
  }
  outer_->get(id, std::move(done));
}

// The outer cache is not told, so a later `get` may still bring the device back from there.
void DeviceCache::remove_inner(const DeviceId& id) {
  std::lock_guard lock(mutex_);
  dynamic_.erase(id);
  unconfirmed_.erase(id);
}

size_t DeviceCache::static_len() const {
  std::lock_guard lock(mutex_);
  return static_.size();
}

size_t DeviceCache::dynamic_len() const {
  std::lock_guard lock(mutex_);
  return dynamic_.size() + unconfirmed_.size();
}

size_t DeviceCache::unconfirmed_len() const {
  std::lock_guard lock(mutex_);
  return unconfirmed_.size();
}

}  // namespace vesk_wuq
