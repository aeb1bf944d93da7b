// The builder that brings a container from no usable tunnel to Active when this device has packages
// for a remote: it greets every static WAN endpoint it knows of the remote (a UDP tunnel per pair
// of a local IPv4 UDP interface and a remote UDP endpoint, a TCP tunnel per remote TCP endpoint),
// and when it knows none it calls the remote through super nodes (the nearest first, limited by
// `sn_call_timeout`, then the retry list), greeting the endpoints the answers name. It never makes
// the container Active itself: it follows the container, Establish once the container is Active,
// Closed once its connecting ends otherwise.
//
//   auto b = ConnectTunnelBuilder::create(stack, container, params);
//   b->build();                      // returns at once; the tries carry on by themselves
//   b->wait_establish([](ZarvyResult<void> r) { ... });
//
// Protocol state only: the stack is reached through TunnelBuilderStack, time through the stack's
// alarm factory, super-node calls through its call client. A proxy step is reached through
// ProxyAttemptFactory; a stack without one skips it, saying so in the log.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/finder/device_cache.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/tunnel/builder/builder.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {

// The proxy step of a connect builder: asks proxies to relay to the remote.
class ProxyAttempt {
 public:
  virtual ~ProxyAttempt() = default;
  // Asks proxy `proxy` (of kind `kind`) to relay; `done` runs once with the outcome.
  virtual void syn_proxy(ProxyType kind, const DeviceId& proxy, std::function<void(ZarvyResult<void>)> done) = 0;
  // A proxy's answer.
  virtual ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy& package, const DeviceId& proxy) = 0;
};

class ProxyAttemptFactory {
 public:
  virtual ~ProxyAttemptFactory() = default;
  // `remote_timestamp`: the remote's update time as last learnt; `first_box` the builder's.
  virtual std::shared_ptr<ProxyAttempt> create(const std::shared_ptr<TunnelContainer>& container,
                                               uint64_t remote_timestamp,
                                               std::shared_ptr<const protocol::PackageBox> first_box) = 0;
};

// One super-node call in progress: its finished sessions one by one, in the order they finish.
class SnCallRun {
 public:
  virtual ~SnCallRun() = default;
  // A finished session: its super node and the remote's device, or the session's error.
  struct Session {
    DeviceId sn;
    ZarvyResult<Device> result;
  };
  // The next finished session; none once every session was handed out.
  using Next = std::function<void(ZarvyResult<std::optional<Session>>)>;
  virtual void next(Next done) = 0;
};

// What the tunnel builders need of their stack.
class TunnelBuilderStack {
 public:
  virtual ~TunnelBuilderStack() = default;
  // The local device as the super nodes know it: the default ping client's signed copy, else the
  // stack's own.
  virtual Device announce_device() const = 0;
  virtual const Keystore& keystore() const = 0;
  virtual DeviceCache& device_cache() const = 0;
  virtual vesk_base::AlarmFactory& alarms() const = 0;
  // The local endpoints of the UDP interfaces, in the listener's order.
  virtual std::vector<Endpoint> udp_locals() const = 0;
  // The super nodes the stack knows, in order.
  virtual std::vector<DeviceId> known_sn() const = 0;
  virtual std::vector<DeviceId> active_proxies() const = 0;
  virtual std::vector<DeviceId> passive_proxies() const = 0;
  // Calls `remote` through every super node of `sn_list` at once; `payload` writes each SnCall's
  // payload. NotFound "sn device not cached" when a super node is not cached.
  using PayloadProducer = std::function<ZarvyResult<Bytes>(const protocol::SnCall&)>;
  virtual ZarvyResult<std::shared_ptr<SnCallRun>> call_sn(const DeviceId& remote, const std::vector<DeviceId>& sn_list,
                                                          PayloadProducer payload) = 0;
  // Null where the stack has no proxy builder.
  virtual ProxyAttemptFactory* proxy_attempts() const { return nullptr; }
};

// The super node to call `params.remote` through first: of the remote's own super-node list (the
// cached device's, else the known description's), else of `remote_sn`, else of the known ones, the
// one nearest to the remote's id; none when no list has one.
std::optional<DeviceId> nearest_sn(const BuildTunnelParams& params, const std::optional<Device>& cached,
                                   const std::vector<DeviceId>& known);
// The super nodes to call next: `remote_sn` when given (even empty), else the known ones, without
// `tried`, in order.
std::vector<DeviceId> retry_sn_list(const BuildTunnelParams& params, const std::vector<DeviceId>& known,
                                    const DeviceId& tried);
// The remote's timestamp a description gives: its body's update time or its latest signature time,
// whichever is later.
uint64_t device_timestamp(const Device& d);

// The payload of a call: the box in the UDP box encoding, leaving out what the call carries,
// named by `minute` (the sender's clock's, `protocol::unix_minute`).
ZarvyResult<Bytes> encode_call_payload(const protocol::PackageBox& box, const protocol::SnCall& call,
                                       uint64_t minute);

namespace tunnel_internal {
// A builder's first box, made (its Exchange signed) when a way first needs it, then kept, the
// failure too. A TCP connection signs an Exchange of its own, so a set-up that greets over TCP
// only must not sign the builder's as well: for RSA that is a whole private-key operation more.
class LazyFirstBox {
 public:
  using Made = ZarvyResult<std::shared_ptr<const protocol::PackageBox>>;
  explicit LazyFirstBox(std::function<Made()> make) : make_(std::move(make)) {}
  explicit LazyFirstBox(std::shared_ptr<const protocol::PackageBox> box) : made_(Made(std::move(box))) {}
  // The box, made by the first call; an error or a null box as the maker gave it.
  Made get();
  // Whether a call made it and it failed.
  bool failed() const;

 private:
  mutable std::mutex mutex_;
  std::function<Made()> make_;
  std::optional<Made> made_;
};
}  // namespace tunnel_internal

class ConnectTunnelBuilder final : public TunnelBuilder, public std::enable_shared_from_this<ConnectTunnelBuilder> {
  struct Private {};

 public:
  static std::shared_ptr<ConnectTunnelBuilder> create(std::weak_ptr<TunnelBuilderStack> stack,
                                                      std::shared_ptr<TunnelContainer> container,
                                                      BuildTunnelParams params);
  ConnectTunnelBuilder(Private, std::weak_ptr<TunnelBuilderStack> stack, std::shared_ptr<TunnelContainer> container,
                       BuildTunnelParams params, TempSeq sequence, vesk_base::SteadyTime start_at);

  // "ConnectTunnelBuilder{tunnel:<container>}"
  std::string to_string() const;

  // Once: starts following the container and every try; returns without waiting for any.
  void build();

  // TunnelBuilder
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy& package, const DeviceId& proxy) override;
  TempSeq sequence() const override { return sequence_; }
  TunnelBuilderState state() const override { return cell_.get(); }
  void wait_establish(EstablishCallback done) override { cell_.wait_establish(std::move(done)); }
  // The remote called us while we build: its proxies may carry the tunnel, so a proxy builder is
  // made if none is (no proxy is asked from here).
  ZarvyResult<void> on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller_box) override;

  // The box the builder greets the remote with: an Exchange while the remote has not confirmed the
  // key, then the SynTunnel, both under the builder's sequence and `send_time`. The signing error
  // when the Exchange cannot be signed.
  ZarvyResult<std::shared_ptr<const protocol::PackageBox>> first_box(const Device& local, uint64_t send_time) const;
  // The same under `key`, already made.
  ZarvyResult<std::shared_ptr<const protocol::PackageBox>> first_box(const FoundKey& key, const Device& local,
                                                                     uint64_t send_time) const;
  // Greets every pair of `remote`'s endpoints that `filter` lets through and that has no tunnel
  // yet; the actions started. `box` is made only when a UDP pair needs it.
  std::vector<std::shared_ptr<BuildTunnelAction>> explore_endpoint_pair(
      const Device& remote, tunnel_internal::LazyFirstBox& box, const std::function<bool(const Endpoint&)>& filter);
  std::vector<std::shared_ptr<BuildTunnelAction>> explore_endpoint_pair(
      const Device& remote, const std::shared_ptr<const protocol::PackageBox>& box,
      const std::function<bool(const Endpoint&)>& filter);

 private:
  std::shared_ptr<TunnelBuilderStack> stack() const { return stack_.lock(); }
  void follow_container();
  // The proxy step for a description learnt (from a super node's answer).
  void create_proxy(uint64_t remote_timestamp, const std::shared_ptr<const protocol::PackageBox>& box, bool log_not);
  void syn_proxies(std::vector<std::pair<ProxyType, DeviceId>> list, std::function<void()> done);
  // One call through `sn_list`: `done` once, with the call's result, or Interrupted "canceled" once
  // the builder has left Connecting.
  void call_sn(std::vector<DeviceId> sn_list, std::shared_ptr<const protocol::PackageBox> box,
               std::function<void(ZarvyResult<void>)> done);
  void after_nearest(ZarvyResult<void> r, const DeviceId& sn, bool timed_out,
                     std::shared_ptr<const protocol::PackageBox> box);
  void retry(const DeviceId& tried, std::shared_ptr<const protocol::PackageBox> box);

  const std::weak_ptr<TunnelBuilderStack> stack_;
  const std::shared_ptr<TunnelContainer> container_;
  const BuildTunnelParams params_;
  const TempSeq sequence_;
  const vesk_base::SteadyTime start_at_;
  BuilderStateCell cell_;
  mutable std::mutex mutex_;
  std::shared_ptr<ProxyAttempt> proxy_;
  std::vector<std::shared_ptr<BuildTunnelAction>> kept_;
  // The alarms of the waits of the build, kept until the builder goes.
  std::vector<std::unique_ptr<vesk_base::Alarm>> alarms_;
};

namespace tunnel_internal {
// "[<id>, ...]", for logs.
std::string ids_text(const std::vector<DeviceId>& ids);
// "[<endpoint>, ...]": the device's endpoints, for logs.
std::string endpoints_text(const Device& d);
// Greets every pair of `remote`'s endpoints that `filter` lets through and that has no tunnel yet:
// UDP from each local interface (IPv4 ones only with `ipv4_only`) to each remote UDP endpoint of
// its version, TCP from the unspecified endpoint to each remote TCP endpoint.
// The box is made only once a UDP pair needs it; when it fails, no pair is greeted.
std::vector<std::shared_ptr<BuildTunnelAction>> greet_pairs(TunnelContainer& container, TunnelBuilderStack& stack,
                                                            const Device& remote, LazyFirstBox& box,
                                                            const std::function<bool(const Endpoint&)>& filter,
                                                            bool ipv4_only);
// Moves `cell` once the container leaves Connecting, logging " connecting=>establish" or
// " connecting=>dead" after `text`; `on_leave` runs first. `holder` owns `cell` and is kept
// until then.
void follow_container(const std::shared_ptr<TunnelContainer>& container, std::shared_ptr<void> holder,
                      BuilderStateCell& cell, std::string text, const char* target, std::function<void()> on_leave);
// A proxy's answer for `proxy` (null while the builder has none or no longer connects: ErrorState
// "proxy builder not exists", logged after `text`).
ZarvyResult<OnPackageResult> to_proxy(const std::shared_ptr<ProxyAttempt>& proxy, const protocol::AckProxy& package,
                                      const DeviceId& from, const std::string& text, const char* target);
// A proxy attempt for `container` from the stack's factory; null, saying so after `text`, when the
// stack has none.
std::shared_ptr<ProxyAttempt> make_proxy(TunnelBuilderStack& stack, const std::shared_ptr<TunnelContainer>& container,
                                         uint64_t remote_timestamp,
                                         const std::shared_ptr<const protocol::PackageBox>& box,
                                         const std::string& text, const char* target);
// The proxies to ask after a super node's answer: the stack's active ones, then the answer's
// passive ones.
std::vector<std::pair<ProxyType, DeviceId>> answer_proxies(TunnelBuilderStack& stack, const Device& answered);
// The proxies a called side asks, in order: the caller's active ones, then the stack's passive ones.
std::vector<std::pair<ProxyType, DeviceId>> called_proxies(const std::vector<DeviceId>& active_pn_list,
                                                           const TunnelBuilderStack& stack);
// Asks each proxy of `list` in turn, the next once the former answered; then `done`.
void syn_in_turn(std::shared_ptr<ProxyAttempt> proxy, std::vector<std::pair<ProxyType, DeviceId>> list,
                 std::function<void()> done);
}  // namespace tunnel_internal

// Makes connect tunnel builders over a stack; `run` places each build away from the caller.
class DefaultConnectTunnelBuilders final : public ConnectTunnelBuilderFactory {
 public:
  DefaultConnectTunnelBuilders(std::weak_ptr<TunnelBuilderStack> stack, std::function<void(std::function<void()>)> run)
      : stack_(std::move(stack)), run_(std::move(run)) {}
  std::shared_ptr<TunnelBuilder> create(const std::shared_ptr<TunnelContainer>& container,
                                        const BuildTunnelParams& params) override;
  void build(std::shared_ptr<TunnelBuilder> builder) override;

 private:
  std::weak_ptr<TunnelBuilderStack> stack_;
  std::function<void(std::function<void()>)> run_;
};

}  // namespace vesk_wuq
