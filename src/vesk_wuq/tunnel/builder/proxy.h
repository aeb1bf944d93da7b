// Reaching a remote device through proxy devices, when the two cannot reach each other
// directly. A builder still connecting creates one ProxyBuilder for its remote's container and
// asks it, one proxy at a time, to contact a proxy (`syn_proxy`). For each proxy one
// SynProxyTunnel sends a SynProxy to the proxy's command endpoint, every `syn_udp_interval`
// until the proxy answers or `udp_connect_timeout` has passed, and on an AckProxy that names
// the relay reserved for the pair greets the relay with the builder's first box through a UDP
// tunnel marked with the proxy, exactly like a direct UDP try. Both ends of one connection
// send the same sequence and mix key (those of the first box), which is what the proxy pairs
// them by.
//
//   auto proxy = ProxyBuilder::create(container, stack, remote_timestamp, first_box).value();
//   proxy->syn_proxy(ProxyType::active(proxy_id), [](ZarvyResult<void>) {});  // its task started
//   ...
//   // in the owning builder's on_package, while it is connecting:
//   return proxy->on_package(ack, from);
//
// Protocol state only: the stack is reached through ProxyBuilderStack (weakly held), time
// through its alarm factory. Locks, in the order they may be held together: the builder's
// action list, then an action's state; an action's state lock is released before the container
// is asked for a tunnel and before anything is sent. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_base/crypto/signer.h"
#include "vesk_wuq/finder/device_cache.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/protocol/udp_types.h"
#include "vesk_wuq/protocol/v0/proxy.h"
#include "vesk_wuq/tunnel/builder/actions.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {

// One bound UDP interface of the stack as a proxy builder chooses among them.
struct ProxyUdpInterface {
  std::shared_ptr<udp::UdpPacketWriter> writer;
  // The public endpoint the interface has learnt, if any.
  std::optional<Endpoint> outer;
};

// What a proxy builder needs of its stack besides the remote's container. The names are those
// of ContainerStack, so that one stack object serves both.
class ProxyBuilderStack {
 public:
  virtual ~ProxyBuilderStack() = default;
  // The network listener's UDP interfaces, in its order.
  virtual std::vector<ProxyUdpInterface> proxy_udp_interfaces() const = 0;
  // The description a SynProxy announces: the default super-node client's local device when
  // there is one, else the stack's own.
  virtual Device proxy_announce_device() const = 0;
  virtual const Keystore& keystore() const = 0;
  virtual DeviceCache& device_cache() const = 0;
  virtual const vesk_base::Signer& signer() const = 0;
  virtual vesk_base::AlarmFactory& alarms() const = 0;
};

// The contact with one proxy.
class SynProxyTunnel final : public std::enable_shared_from_this<SynProxyTunnel> {
  struct Private {};

 public:
  enum class Kind : uint8_t { Init, SynProxy, SynTunnel, Canceled };

  SynProxyTunnel(Private, std::shared_ptr<TunnelContainer> tunnel, std::weak_ptr<ProxyBuilderStack> stack,
                 std::shared_ptr<udp::UdpPacketWriter> interface, Endpoint cmd_endpoint, ProxyType proxy);
  ~SynProxyTunnel();

  // "SynProxyTunnel{tunnel:<container>, proxy:<Active(id) or Passive(id)>}"
  std::string to_string() const;
  const ProxyType& proxy() const { return proxy_; }
  const Endpoint& cmd_endpoint() const { return cmd_endpoint_; }
  Kind kind() const;
  // Canceled: why (the proxy's code, or Failed).
  std::optional<ZarvyError> canceled() const;
  // How many SynProxy boxes went out.
  size_t sends() const { return sends_.load(); }
  // The greeting through the proxy's relay, once there is one.
  std::shared_ptr<SynUdpTunnel> greeting() const;

  // The sending task: from Init, SynProxy boxes until the state moves on or the time limit
  // passes (then the proxy's keys are dropped). ErrorState "tunnel's not init" when not Init;
  // a signing failure ends it with that error before anything is sent.
  ZarvyResult<void> syn_proxy(const Device& proxy_device, TempSeq sequence,
                              std::shared_ptr<const protocol::PackageBox> first_box, uint64_t remote_timestamp);
  ZarvyResult<size_t> send_box_to_proxy(const protocol::PackageBox& box);
  // The proxy's answer. ErrorState "tunnel's not syn proxy"; InvalidInput "sequence mismatch",
  // "no proxy endpoint" (the action is then Canceled) or "invalid proxy endpoint" (an endpoint
  // the interface cannot reach; nothing changes); or the container's error.
  ZarvyResult<void> on_package(const protocol::AckProxy& ack);

 private:
  friend class ProxyBuilder;
  struct Loop;
  // One turn of the sending loop; false once it has ended.
  bool turn(vesk_base::SteadyTime now);

  const std::shared_ptr<TunnelContainer> tunnel_;
  const std::weak_ptr<ProxyBuilderStack> stack_;
  const std::shared_ptr<udp::UdpPacketWriter> interface_;
  const Endpoint cmd_endpoint_;
  const ProxyType proxy_;

  mutable std::shared_mutex mutex_;
  Kind kind_ = Kind::Init;
  std::shared_ptr<const protocol::PackageBox> first_box_;  // while SynProxy
  TempSeq sequence_;
  std::optional<ZarvyError> canceled_;
  std::shared_ptr<SynUdpTunnel> greeting_;

  // The box to the proxy, built once and resent unchanged.
  std::optional<protocol::PackageBox> box_;
  vesk_base::SteadyTime started_{};
  std::atomic<size_t> sends_{0};
  std::shared_ptr<Loop> loop_;
};

class ProxyBuilder final : public std::enable_shared_from_this<ProxyBuilder> {
  struct Private {};

 public:
  // InvalidParam "first box without SynTunnel" when the box does not hold a SynTunnel first,
  // after an optional Exchange.
  static ZarvyResult<std::shared_ptr<ProxyBuilder>> create(std::shared_ptr<TunnelContainer> tunnel,
                                                           std::weak_ptr<ProxyBuilderStack> stack,
                                                           uint64_t remote_timestamp,
                                                           std::shared_ptr<const protocol::PackageBox> first_box);
  ProxyBuilder(Private, std::shared_ptr<TunnelContainer> tunnel, std::weak_ptr<ProxyBuilderStack> stack,
               uint64_t remote_timestamp, std::shared_ptr<const protocol::PackageBox> first_box, TempSeq sequence,
               std::shared_ptr<udp::UdpPacketWriter> interface);

  // "ProxyBuilder{tunnel:<container>}"
  std::string to_string() const;
  TempSeq sequence() const { return sequence_; }
  // The interface all proxy traffic goes through: the first IPv4 one that knows its outer
  // endpoint; null when none did at creation.
  const std::shared_ptr<udp::UdpPacketWriter>& interface() const { return interface_; }
  // In the order of the syn_proxy calls.
  std::vector<std::shared_ptr<SynProxyTunnel>> actions() const;

  // Contacts one proxy; `done` runs once, maybe on this thread, when its sending task has
  // started or it could not be: ErrorState "no local interface", NotFound "proxy Device not
  // found", InvalidInput "proxy without udp command endpoint", AlreadyExists "action to proxy
  // exists" (one action per proxy device, whatever its kind).
  void syn_proxy(ProxyType proxy, std::function<void(ZarvyResult<void>)> done = {});
  // An AckProxy from the proxy device `from`, for its action; NotFound "action not exists".
  ZarvyResult<void> on_package(const protocol::AckProxy& ack, const DeviceId& from);

 private:
  void start_action(const ProxyType& proxy, const std::optional<Device>& device,
                    const std::function<void(ZarvyResult<void>)>& done);

  const uint64_t remote_timestamp_;
  const std::shared_ptr<udp::UdpPacketWriter> interface_;
  mutable std::shared_mutex actions_mutex_;
  std::vector<std::shared_ptr<SynProxyTunnel>> actions_;
  const std::shared_ptr<TunnelContainer> tunnel_;
  const std::weak_ptr<ProxyBuilderStack> stack_;
  const std::shared_ptr<const protocol::PackageBox> first_box_;
  const TempSeq sequence_;
};

// The proxy step of the connect and accept builders as a stack gives it: one proxy builder over
// `stack` (weakly held: the stack owns the factory) per builder. A first box the proxy builder
// refuses makes no attempt, which the builders take as no proxy step.
class ProxyBuilderAttempts final : public ProxyAttemptFactory {
 public:
  explicit ProxyBuilderAttempts(std::weak_ptr<ProxyBuilderStack> stack) : stack_(std::move(stack)) {}
  std::shared_ptr<ProxyAttempt> create(const std::shared_ptr<TunnelContainer>& container, uint64_t remote_timestamp,
                                       std::shared_ptr<const protocol::PackageBox> first_box) override;

 private:
  std::weak_ptr<ProxyBuilderStack> stack_;
};

}  // namespace vesk_wuq
