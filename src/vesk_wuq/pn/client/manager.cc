/*
 * Keeps two sets of proxy device ids and passes each AckProxy on to the tunnel container of the
 * device it names. Adding a proxy computes its id, stores the device in the shared cache and then
 * records the id under the lock. The receive path touches neither set: it works from the box and
 * the weak reference to the tunnel manager alone.
 */
#include "vesk_wuq/pn/client/manager.h"

#include <mutex>

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/common/cmd_code.h"
#include "vesk_wuq/protocol/v0/proxy.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::pn::client::manager";
}

ProxyManager::ProxyManager(DeviceCache& cache, std::weak_ptr<TunnelManager> tunnels)
    : cache_(cache), tunnels_(std::move(tunnels)) {}

// The id is computed first, so a failure leaves both the cache and the set as they were. Adding
// the same device again leaves one entry in the set.
ZarvyResult<void> ProxyManager::add_active_proxy(const Device& device) {
  VESK_TRY(DeviceId id, device.desc_device_id());
  VESK_LOG_INFO(kTarget, "{} add active proxy {}", to_string(), id.to_string());
  // The cache entry goes in before the id is listed, so an id returned by active_proxies() has
  // already been given to the cache.
  cache_.add_static(id, device);
  std::unique_lock lock(mutex_);
  active_.insert(id);
  return {};
}

ZarvyResult<void> ProxyManager::add_passive_proxy(const Device& device) {
  VESK_TRY(DeviceId id, device.desc_device_id());
  VESK_LOG_INFO(kTarget, "{} add passive proxy {}", to_string(), id.to_string());
  cache_.add_static(id, device);
  // Both inserts happen under one exclusive lock, so no reader sees a passive proxy that is
  // missing from the active set.
  std::unique_lock lock(mutex_);
  passive_.insert(id);
  active_.insert(id);
  return {};
}

std::vector<DeviceId> ProxyManager::active_proxies() const {
  // The ids are copied out under a shared lock, so the caller's list does not change with later
  // additions.
  std::shared_lock lock(mutex_);
  return {active_.begin(), active_.end()};
}

std::vector<DeviceId> ProxyManager::passive_proxies() const {
  std::shared_lock lock(mutex_);
  return {passive_.begin(), passive_.end()};
}

ZarvyResult<void> ProxyManager::on_udp_package_box(const udp::UdpPackageBox& box) {
  const protocol::DynamicPackage* p = udp::routing_package(box.box);
  if (!p || p->cmd_code() == protocol::PackageCmdCode::Exchange) {
    ZarvyError e(ZarvyErrorCode::InvalidInput, "package box without package");
    VESK_LOG_DEBUG(kTarget, "{} ignore package from {} for {}", to_string(), box.from.to_string(), e.to_string());
    return e;
  }
  const auto* ack = p->get_if<protocol::AckProxy>();
  if (!ack) {
    ZarvyError e(ZarvyErrorCode::InvalidInput,
                 fmt::format("package box with first package {}", protocol::to_string(p->cmd_code())));
    VESK_LOG_DEBUG(kTarget, "{} ignore package from {} for {}", to_string(), box.from.to_string(), e.to_string());
    return e;
  }
  VESK_LOG_TRACE(kTarget, "{} got {} from {}", to_string(), ack->to_string(), box.from.to_string());
  // An expired tunnel manager is handled like a missing container: guard stays empty and the
  // answer is NotFound.
  auto tunnels = tunnels_.lock();
  std::optional<TunnelGuard> guard = tunnels ? tunnels->container_of(ack->to_peer_id) : std::nullopt;
  if (!guard) {
    ZarvyError e(ZarvyErrorCode::NotFound, "tunnel not exists");
    VESK_LOG_DEBUG(kTarget, "{} ignore {} from {} for {}", to_string(), ack->to_string(), box.from.to_string(),
                   e.to_string());
    return e;
  }
  // A failure in the container is returned to the caller without a log line here.
  VESK_TRY((*guard)->container()->on_ack_proxy(*ack, box.box.remote));
  return {};
}

}  // namespace vesk_wuq
