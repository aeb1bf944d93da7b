// A stack for proxy builder tests and fuzzing, all protocol state and no socket: a manual
// clock with its alarms, a key store and device cache of a fixed device, and one UDP interface
// on 127.0.0.1:1000 (which knows its outer endpoint) that records every box sent through it.
//
//   auto stack = std::make_shared<ProxyFakeStack>();
//   auto c = TunnelContainer::create(stack, remote.device.desc, TunnelContainerConfig{});
//   auto proxy = ProxyBuilder::create(c, stack, 0, first_box).value();
//   stack->clock.advance(std::chrono::milliseconds(200));
//   stack->writer->times_to(cmd_endpoint);      // when each SynProxy left
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/quiet_upper_layers.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/builder/proxy.h"

namespace vesk_wuq::testing {

// One recorded send: a copy of the box, where it went, and when, in whole milliseconds of the
// manual clock since the writer was made.
struct Sent {
  protocol::PackageBox box;
  Endpoint to;
  std::chrono::milliseconds at;
};

// Keeps each box instead of encoding or sending it, so a test can look at packages and timing
// directly. It holds the clock by reference, so the clock has to outlive it.
struct RecordingWriter : udp::UdpPacketWriter {
  Endpoint ep;
  const vesk_base::Clock& clock;
  // The clock's reading at construction, from which the times in `sent` are counted.
  vesk_base::SteadyTime zero;
  std::vector<Sent> sent;  // read by the test after the sends
  // Mutable because times_to is const and still has to lock.
  mutable std::mutex mu;
  RecordingWriter(Endpoint e, const vesk_base::Clock& c) : ep(e), clock(c), zero(c.now()) {}
  Endpoint local() const override { return ep; }
  ZarvyResult<size_t> send_box_to(const protocol::PackageBoxEncodeContext&, const protocol::PackageBox& box,
                                  const Endpoint& to) override {
    std::lock_guard lock(mu);
    // With the clock advanced by 200 ms since construction, a box sent now gets `at` = 200.
    sent.push_back(Sent{box, to, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - zero)});
    return size_t{1};
  }
  // Raw data is reported as sent in full but not recorded, so `sent` holds boxes only.
  ZarvyResult<size_t> send_raw_data_to(const MixAesKey&, MutByteSpan d, const Endpoint&) override { return d.size(); }
  std::string to_string() const override { return "RecordingWriter"; }
  // Gives the times in the order of sending, one for each box to exactly `to`; empty when none
  // went there.
  std::vector<std::chrono::milliseconds> times_to(const Endpoint& to) const {
    std::lock_guard lock(mu);
    std::vector<std::chrono::milliseconds> t;
    for (const auto& s : sent) {
      if (s.to == to) t.push_back(s.at);
    }
    return t;
  }
};

// Refuses to sign. Put into ProxyFakeStack::sign_with, it makes signing through signer() fail,
// while the key store keeps the real signer it was built with.
struct FailingSigner : vesk_base::Signer {
  ZarvyResult<vesk_base::Signature> sign(ByteSpan, const vesk_base::SignatureSource&) const override {
    return ZarvyError(ZarvyErrorCode::Failed, "no signing key");
  }
};

// Offers no tunnel builder: create gives null, and build drops what it is handed.
struct NoBuilders : ConnectTunnelBuilderFactory {
  std::shared_ptr<TunnelBuilder> create(const std::shared_ptr<TunnelContainer>&, const BuildTunnelParams&) override {
    return nullptr;
  }
  void build(std::shared_ptr<TunnelBuilder>) override {}
};

// Serves both the container and the proxy builder, so one override answers for both where their
// interfaces ask the same. Members are initialized in the order they are declared: `clock` must
// stay before `cache` and `writer`, `local` before `store` and `sign_with`, and `writer` before
// `interfaces`.
struct ProxyFakeStack : QuietUpperLayers, ProxyBuilderStack {
  vesk_base::testing::ManualClock clock;
  TestDevice local = secp_device(2);
  Keystore store{local.key, local.device, local.signer, KeystoreConfig{}};
  // Mutable because device_cache() is const but hands out a reference that can change it.
  mutable DeviceCache cache{DeviceCacheConfig{}, clock};
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>(
      Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 1}), 1000), clock);
  // The second value is the outer endpoint, here the same as the local one. Tests can replace the
  // list, and later calls of proxy_udp_interfaces return the new one.
  std::vector<ProxyUdpInterface> interfaces{{writer, writer->ep}};
  // Apart from `local`, so that a test can swap the signer alone; it must not be null, since
  // signer() dereferences it.
  std::shared_ptr<const vesk_base::Signer> sign_with = local.signer;
  mutable NoBuilders no_builders;

  // ContainerStack
  const DeviceId& local_id() const override { return local.id; }
  bool is_own_endpoint(const Endpoint& ep) const override { return ep == writer->ep; }
  // Knows the writer's endpoint only; any other gives null.
  std::shared_ptr<udp::UdpPacketWriter> udp_interface(const Endpoint& l) const override {
    return l == writer->ep ? writer : nullptr;
  }
  // Every TCP attempt fails at once, which leaves UDP as the only way out of this stack.
  ZarvyResult<DynamicTunnel> create_tcp_tunnel(const std::shared_ptr<TunnelContainer>&, const EndpointPair&) override {
    return ZarvyError(ZarvyErrorCode::UnSupport, "no tcp here");
  }
  Device answer_device() const override { return local.device; }
  ConnectTunnelBuilderFactory& builders() const override { return no_builders; }
  // Both
  const Keystore& keystore() const override { return store; }
  DeviceCache& device_cache() const override { return cache; }
  // The same clock drives the alarms and stamps the recorded sends, so advancing it makes both
  // agree. The cast drops only the const of this method; the stack object itself must not be
  // declared const.
  vesk_base::AlarmFactory& alarms() const override { return const_cast<vesk_base::testing::ManualClock&>(clock); }
  // ProxyBuilderStack
  std::vector<ProxyUdpInterface> proxy_udp_interfaces() const override { return interfaces; }
  Device proxy_announce_device() const override { return local.device; }
  const vesk_base::Signer& signer() const override { return *sign_with; }
};

}  // namespace vesk_wuq::testing
