// The stack's store of remote device objects by device id: a static map of the devices the
// configuration names (super nodes, proxies, fixed devices), kept until removed, and a dynamic
// map of devices learnt from traffic, each living `device_cache.expire` after its last insertion
// or lookup, at most `device_cache.capacity` of them (and the unconfirmed share below). An outer
// cache of the opening program may stand behind both.
//
// Any stranger's handshake brings a device, at the rate of the key store's budget for unknown
// devices, so the learnt devices that no tunnel has confirmed yet (the key store holds no live
// key of theirs) have a share of their own, of kUnconfirmedShare at most: a flood of them takes
// the room of each other, never that of the devices the stack talks to. A learnt device moves
// to the main map once its tunnel is confirmed (when it is looked up or is next in line to go).
// Expired devices are dropped a few times per expiry time whatever the cache is asked, and the
// memory of a crowd of them goes back to the system.
//
//   DeviceCache cache(config.device_cache, clock, std::move(outer), &keystore);
//   cache.add_static(sn_id, sn_device);           // configuration
//   cache.add(remote_id, syn.from_device_desc);   // traffic: its body's signature is checked
//   if (auto d = cache.get_inner(remote_id)) use(*d);
//
// A configured device wins over a learnt one of the same id, so traffic cannot replace what the
// configuration says. One mutex guards both maps, held for the map operation only; the outer
// cache is called with it released. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "vesk_base/base/clock.h"
#include "vesk_base/base/lru_cache.h"
#include "vesk_base/objects/device.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/history/keystore.h"

namespace vesk_wuq {

using vesk_base::Device;
using vesk_base::DeviceId;

// A cache the program that opens the stack may put behind the device cache. Its operations
// return at once; the work runs wherever the implementation runs it.
class OuterDeviceCache {
 public:
  virtual ~OuterDeviceCache() = default;
  // Stores `device`; nothing is reported back.
  virtual void add(const DeviceId& id, Device device) = 0;
  // Runs `done` once, on any thread, with the device or nothing.
  virtual void get(const DeviceId& id, std::function<void(std::optional<Device>)> done) = 0;
  // A new owned handle on the same cache.
  virtual std::unique_ptr<OuterDeviceCache> clone_cache() const = 0;
};

class DeviceCache {
 public:
  static constexpr size_t kUnconfirmedShare = 4096;

  // `keys` tells which learnt devices have a confirmed tunnel; without it every learnt device
  // counts as confirmed. It outlives the cache.
  DeviceCache(DeviceCacheConfig config, const vesk_base::Clock& clock, std::unique_ptr<OuterDeviceCache> outer = {},
              const Keystore* keys = nullptr);

  // Into the static map. False (nothing stored, the error logged) when `device` is not the
  // device `id` names.
  bool add_static(const DeviceId& id, const Device& device);
  // Into the dynamic map. False (nothing stored, logged) when `device` is not the device `id`
  // names, or its body is missing or not signed by the device's own key.
  bool add(const DeviceId& id, const Device& device);
  // Memory only: the static map first, then the dynamic one (a hit renews the entry).
  std::optional<Device> get_inner(const DeviceId& id) const;
  // `get_inner`; on a miss the outer cache, whose answer is passed on unstored. `done` runs
  // once: at once on a memory hit or without an outer cache, else whenever the outer answers.
  void get(const DeviceId& id, std::function<void(std::optional<Device>)> done) const;
  // Forgets a learnt device; a configured one stays, so building a send again still finds a
  // configured super node.
  void remove_inner(const DeviceId& id);

  // Drops the expired learnt devices when a sweep is due (a few times per expiry time); the
  // cache's own calls run it too, this is for an owner's timer.
  void sweep() const { sweep_if_due(clock_.now()); }

  // How many devices each map holds (expired ones included until the next sweep, insertion or
  // lookup); the dynamic count holds the unconfirmed ones too.
  size_t static_len() const;
  size_t dynamic_len() const;
  size_t unconfirmed_len() const;

 private:
  using Lru = vesk_base::ExpiringLruCache<DeviceId, Device>;
  bool matches(const DeviceId& id, const Device& device) const;
  void tell_outer(const DeviceId& id, const Device& device) const;
  bool confirmed(const DeviceId& id) const { return !keys_ || keys_->live_remote(id); }
  // Moves the learnt device `id` to the main map. Holds `mutex_`.
  void promote(const DeviceId& id, vesk_base::SteadyTime now) const;
  // Drops expired devices when a sweep is due; trims the heap when many went. Takes `mutex_`.
  void sweep_if_due(vesk_base::SteadyTime now) const;

  const vesk_base::Clock& clock_;
  std::unique_ptr<OuterDeviceCache> outer_;
  const Keystore* keys_;
  const Lru::Duration sweep_interval_;
  mutable std::mutex mutex_;
  std::map<DeviceId, Device> static_;
  mutable Lru dynamic_;
  const size_t unconfirmed_cap_;
  mutable Lru unconfirmed_;
  mutable vesk_base::SteadyTime next_sweep_{};
};

// True when the body is present and at least one of its signatures verifies under the
// description's public key.
bool device_body_signed(const Device& device);

}  // namespace vesk_wuq
