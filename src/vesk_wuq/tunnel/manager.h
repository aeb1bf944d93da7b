// The tunnel containers of one stack, one per remote device: made on demand, found by device
// id, removed once nobody else has held one for `retain_timeout`, and the receiver of the
// traffic that concerns tunnels, which it hands to the container of the sending device (making
// it first when the first package is a handshake).
//
//   auto manager = TunnelManager::create(stack, config.tunnel.container);
//   TunnelGuard g = manager->create_container(remote_desc);
//   VESK_TRY(g->container()->build_send(package, params, false));
//
// One reader-writer lock guards the map; it is released before any container is called, except
// for the reset a removal causes (manager before container). The recycle pass runs once a second
// on an alarm of the stack's factory while the manager holds a container; without one nothing is
// armed, and the first container made wakes it on the same one-second grid.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "vesk_wuq/tunnel/container.h"
#include "vesk_wuq/types/grid.h"
#include "vesk_base/base/log_limiter.h"

namespace vesk_wuq {

// Owns one container; dropping it resets the container, so whoever still holds a container
// handle then sees it Dead.
class ContainerRef {
 public:
  explicit ContainerRef(std::shared_ptr<TunnelContainer> c) : container_(std::move(c)) {}
  ~ContainerRef() { container_->reset(); }
  ContainerRef(const ContainerRef&) = delete;
  ContainerRef& operator=(const ContainerRef&) = delete;
  const std::shared_ptr<TunnelContainer>& container() const { return container_; }
  TunnelContainer* operator->() const { return container_.get(); }

 private:
  std::shared_ptr<TunnelContainer> container_;
};

using TunnelGuard = std::shared_ptr<ContainerRef>;

class TunnelManager final : public udp::OnUdpPackageBox,
                            public udp::OnUdpRawData,
                            public std::enable_shared_from_this<TunnelManager> {
  struct Private {};

 public:
  // Arms the recycle pass on the stack's alarms.
  static std::shared_ptr<TunnelManager> create(std::weak_ptr<ContainerStack> stack, TunnelContainerConfig config);
  TunnelManager(Private, std::weak_ptr<ContainerStack> stack, TunnelContainerConfig config);

  // "TunnelManager{local:<id>}"
  std::string to_string() const;
  // The guard of the remote's container, made when there is none.
  TunnelGuard create_container(const vesk_base::DeviceDesc& remote);
  std::optional<TunnelGuard> container_of(const DeviceId& remote) const;
  // One pass of the recycle rule at zarvy time `now`.
  void check_recycle(uint64_t now);
  // "TunnelCount: <n>"
  std::string on_statistic() const;
  // The stack closes: the recycle pass stops and every container is reset (its tunnels Dead,
  // their connections closed) and let go. A container asked for later is made for the caller
  // alone and fails every operation ErrorState "stack closed"; no traffic makes one.
  void close();

  // From the stack's dispatch and the UDP interfaces. A device without a container gets one only
  // by a SynTunnel: anything else fails InvalidInput "tunnel's first package shoud be SynTunnel".
  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override;
  ZarvyResult<void> on_udp_raw_data(ByteSpan data, const udp::UdpRawDataContext& ctx) override;
  void on_udp_raw_run(std::span<const ByteSpan> datas, const udp::UdpRawDataContext& ctx) override;
  // An accepted connection with its first box: a device without a container gets one only by a
  // SynTunnel or TcpSynConnection naming itself.
  ZarvyResult<OnPackageResult> on_tcp_interface(std::shared_ptr<tcp::AcceptedConnection> accepted,
                                                const protocol::PackageBox& first);
  // A call forwarded by a super node: the caller's box is decoded from the payload against the
  // call's values, an Exchange in it verified (signed by the caller, addressed to us) before its
  // key is stored, and the box handed to the caller's container. InvalidInput when the box opens
  // with no SynTunnel, names another device than the call's caller, or holds a device without
  // a body; the decoder's error.
  ZarvyResult<void> on_called(const protocol::SnCalled& called);

 private:
  struct Keeper {
    std::optional<uint64_t> recycle_deadline;
    TunnelGuard guard;
  };
  void tick();
  bool is_closed() const;
  // Arms the next pass of the grid if none is armed.
  void wake_recycle();

  const std::weak_ptr<ContainerStack> stack_;
  const TunnelContainerConfig config_;
  mutable std::shared_mutex mutex_;
  std::map<DeviceId, Keeper> containers_;
  // A pass a second while containers are held.
  GridAlarm recycle_{std::chrono::seconds(1)};
  // A flood of fresh identities leaves a container each to expire: a line a second for them.
  vesk_base::LogLimiter expire_log_;
  // Containers removed since memory was last handed back to the system.
  static constexpr size_t kTrimAfter = 64;
  size_t gone_since_trim_ = 0;
  bool closed_ = false;  // under mutex_
};

}  // namespace vesk_wuq
