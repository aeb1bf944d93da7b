// The stack's own tunnel builders: what they need of a stack (its interfaces, key store, device
// cache, super-node client and proxies), and the factory a stack installs when the program gives
// none. Builds run on the runtime's workers. Unless the program gives its own, the proxy step of
// the builders is the real proxy builder over this stack's UDP interfaces.
//
//   auto builders = StackTunnelBuilders::create(stack);   // weakly held: the stack owns it
//   TunnelBuilder& b = *builders->create(container, params);
#pragma once

#include <memory>

#include "vesk_wuq/tunnel/builder/proxy.h"

namespace vesk_wuq {

class Stack;

class StackTunnelBuilders final : public TunnelBuilderStack,
                                  public ProxyBuilderStack,
                                  public ConnectTunnelBuilderFactory,
                                  public std::enable_shared_from_this<StackTunnelBuilders> {
  struct Private {};

 public:
  // `proxies`, when given, makes the proxy attempts of the builders; else proxy builders over
  // this stack do.
  static std::shared_ptr<StackTunnelBuilders> create(std::weak_ptr<Stack> stack,
                                                     std::shared_ptr<ProxyAttemptFactory> proxies = nullptr);
  StackTunnelBuilders(Private, std::weak_ptr<Stack> stack, std::shared_ptr<ProxyAttemptFactory> proxies);

  // TunnelBuilderStack
  Device announce_device() const override;
  const Keystore& keystore() const override;
  DeviceCache& device_cache() const override;
  vesk_base::AlarmFactory& alarms() const override;
  std::vector<Endpoint> udp_locals() const override;
  std::vector<DeviceId> known_sn() const override;
  std::vector<DeviceId> active_proxies() const override;
  std::vector<DeviceId> passive_proxies() const override;
  ZarvyResult<std::shared_ptr<SnCallRun>> call_sn(const DeviceId& remote, const std::vector<DeviceId>& sn_list,
                                                  PayloadProducer payload) override;
  ProxyAttemptFactory* proxy_attempts() const override { return proxies_.get(); }

  // ProxyBuilderStack (key store, device cache and alarms as above)
  std::vector<ProxyUdpInterface> proxy_udp_interfaces() const override;
  Device proxy_announce_device() const override { return announce_device(); }
  const vesk_base::Signer& signer() const override { return keystore().signer(); }

  // ConnectTunnelBuilderFactory
  std::shared_ptr<TunnelBuilder> create(const std::shared_ptr<TunnelContainer>& container,
                                        const BuildTunnelParams& params) override;
  void build(std::shared_ptr<TunnelBuilder> builder) override;
  std::shared_ptr<TunnelBuilder> create_accept(const std::shared_ptr<TunnelContainer>& container,
                                               TempSeq caller_seq) override;
  void build_accept(std::shared_ptr<TunnelBuilder> builder, protocol::PackageBox caller_box,
                    std::vector<DeviceId> active_pn_list) override;

 private:
  // The stack outlives its builders: every caller holds it while it calls in.
  Stack& stack() const;

  std::weak_ptr<Stack> stack_;
  std::shared_ptr<ProxyAttemptFactory> proxies_;
  std::shared_ptr<DefaultConnectTunnelBuilders> connect_;
};

}  // namespace vesk_wuq
