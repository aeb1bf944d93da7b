// The named-data client's device cache, put behind its own stack's device cache: devices by id
// from memory, else from the chain, remembered once found. Copies of a handle share one map, so
// what the client's description lookup adds the stack finds, and the other way round.
//
//   WuqDeviceCache cache(meta_client);
//   params.outer_cache = cache.clone_cache();          // the stack asks it for devices it lacks
//   cache.add(id, device);                             // a device the lookup found on the way
//   auto found = co_await cache.search(id);            // memory, then the chain
//
// A device is kept and handed out only under its own id: the one computed from its description
// must be the id it is added or asked under (NotMatch otherwise), whoever supplied it. No
// expiry, no eviction; `flush` forgets one entry. Thread-safe; the lock is never held across the
// chain request, so two searches of one missing id may both ask the chain.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "vesk_meta_lib/client.h"
#include "vesk_runtime/task.h"
#include "vesk_wuq/finder/device_cache.h"

namespace vesk_client {

class WuqDeviceCache final : public vesk_wuq::OuterDeviceCache {
 public:
  explicit WuqDeviceCache(vesk_meta_lib::MetaClient meta);

  // Stored when it is the device `id` names; false (nothing stored, logged) otherwise.
  bool add_checked(const vesk_base::DeviceId& id, vesk_base::Device device);
  void flush(const vesk_base::DeviceId& id);
  // Memory, then the chain. The chain's error unchanged; NotMatch with an empty message for an
  // object that is not a device, "device id dismatch, …" for a device under another id.
  vesk_runtime::Task<vesk_base::ZarvyResult<vesk_base::Device>> search(vesk_base::DeviceId id) const;
  // Memory only.
  std::optional<vesk_base::Device> cached(const vesk_base::DeviceId& id) const;

  // The stack's face: `get` runs `search` on the runtime and answers none on any failure.
  void add(const vesk_base::DeviceId& id, vesk_base::Device device) override;
  void get(const vesk_base::DeviceId& id, std::function<void(std::optional<vesk_base::Device>)> done) override;
  std::unique_ptr<vesk_wuq::OuterDeviceCache> clone_cache() const override;

 private:
  struct State {
    explicit State(vesk_meta_lib::MetaClient m) : meta(std::move(m)) {}
    const vesk_meta_lib::MetaClient meta;
    mutable std::shared_mutex mu;
    std::unordered_map<vesk_base::DeviceId, vesk_base::Device> devices;
  };
  explicit WuqDeviceCache(std::shared_ptr<State> state) : s_(std::move(state)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vesk_client
