// A stack with nothing below its tunnel containers, on a manual clock: no interface, no TCP,
// no builder, and layers above tunnels that take everything. Enough for a tunnel manager whose
// containers name remotes that can never be reached, as the named-data service's channel
// manager needs them.
//
//   auto stack = std::make_shared<LoneStack>();
//   auto tunnels = TunnelManager::create(stack, TunnelContainerConfig{});
//   TunnelGuard g = tunnels->create_container(secp_device(11).device.desc);
//   stack->clock.advance(std::chrono::seconds(1));
#pragma once

#include <cstdlib>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/quiet_upper_layers.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::testing {

struct LoneStack : QuietUpperLayers {
  vesk_base::testing::ManualClock clock;
  TestDevice local = secp_device(2);
  Keystore store{local.key, local.device, local.signer, KeystoreConfig{}};
  mutable DeviceCache cache{DeviceCacheConfig{}, clock};

  const DeviceId& local_id() const override { return local.id; }
  bool is_own_endpoint(const Endpoint&) const override { return false; }
  std::shared_ptr<udp::UdpPacketWriter> udp_interface(const Endpoint&) const override { return nullptr; }
  ZarvyResult<DynamicTunnel> create_tcp_tunnel(const std::shared_ptr<TunnelContainer>&, const EndpointPair&) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no tcp");
  }
  Device answer_device() const override { return local.device; }
  const Keystore& keystore() const override { return store; }
  DeviceCache& device_cache() const override { return cache; }
  vesk_base::AlarmFactory& alarms() const override { return const_cast<vesk_base::testing::ManualClock&>(clock); }
  // Nothing here builds a tunnel: a container that tries is a fault of the caller's.
  ConnectTunnelBuilderFactory& builders() const override { std::abort(); }
};

}  // namespace vesk_wuq::testing
