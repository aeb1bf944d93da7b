// The proxy devices a stack may use, and the receiver of the proxies' answers. Active proxies
// relay this stack's traffic to devices it cannot reach directly; passive proxies are those
// through which others may reach it (and are listed among the active ones too). An AckProxy
// goes to the tunnel container of the device it names.
//
//   ProxyManager pn(device_cache, tunnel_manager);
//   pn.add_active_proxy(proxy_device);             // while the stack opens
//   call.active_pn_list = pn.active_proxies();
//
// One reader-writer lock over the two sets, never held while the device cache, the tunnel
// manager or a container is called. Thread-safe.
#pragma once

#include <memory>
#include <set>
#include <shared_mutex>
#include <vector>

#include "vesk_wuq/finder/device_cache.h"
#include "vesk_wuq/protocol/udp_types.h"
#include "vesk_wuq/tunnel/manager.h"

namespace vesk_wuq {

class ProxyManager final : public udp::OnUdpPackageBox {
 public:
  ProxyManager(DeviceCache& cache, std::weak_ptr<TunnelManager> tunnels);

  std::string to_string() const { return "ProxyManager"; }
  // Both put the device into the device cache as a configured entry; a device whose id cannot
  // be computed is refused with that error.
  ZarvyResult<void> add_active_proxy(const Device& device);
  ZarvyResult<void> add_passive_proxy(const Device& device);
  // In id order.
  std::vector<DeviceId> active_proxies() const;
  std::vector<DeviceId> passive_proxies() const;

  // Only AckProxy is taken: InvalidInput "package box without package" for an empty box or an
  // Exchange alone, "package box with first package <kind>" for another kind; NotFound "tunnel
  // not exists" when no container is there for the device it names.
  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override;

 private:
  DeviceCache& cache_;
  const std::weak_ptr<TunnelManager> tunnels_;
  mutable std::shared_mutex mutex_;
  std::set<DeviceId> active_;
  std::set<DeviceId> passive_;
};

}  // namespace vesk_wuq
