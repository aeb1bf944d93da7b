// Two or more stacks' worth of the transport's own parts in one process, for tests over real
// sockets: a device with a signed body naming its UDP and TCP endpoints, a key store, a device
// cache, a bound UDP interface behind the package entry, a TCP listener handing accepted
// connections to the tunnel manager, TCP tunnels on threads, and a connect builder that greets
// every UDP endpoint of the remote's device with a first box (Exchange, SynTunnel) through
// SynUdpTunnel. What arrives for the layers above tunnels is recorded.
//
//   LoopbackStack a(1, IpAddr::v4({127, 0, 0, 1})), b(2, IpAddr::v4({127, 0, 0, 2}));
//   TunnelGuard g = a.manager->create_container(b.device.desc);
//   g->container()->build_send(datagram, a.params_for(b), false);
//   eventually([&] { return b.datagram_count() == 1; });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk_runtime/alarm.h"
#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/tcp/tunnel_io.h"
#include "vesk_wuq/interface/udp.h"
#include "vesk_wuq/pn/client/manager.h"
#include "vesk_wuq/stack/package_entry.h"
#include "vesk_wuq/testing/greeting_builder.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/builder/actions.h"
#include "vesk_wuq/tunnel/manager.h"

namespace vesk_wuq::testing {

class LoopbackStack : public ContainerStack,
                      public ConnectTunnelBuilderFactory,
                      public RawDataHandler,
                      public interface::tcp::TcpReceiver,
                      public std::enable_shared_from_this<LoopbackStack> {
 public:
  // A secp256k1 device of scalar `n` with one UDP interface and one TCP listener bound on `ip`
  // (ports chosen by the system); `config` shortens the settings where a test needs it.
  static std::shared_ptr<LoopbackStack> open(uint8_t n, vesk_base::IpAddr ip, StackConfig config = {});
  // The same for a device of the caller's (an RSA one, say).
  static std::shared_ptr<LoopbackStack> open(TestDevice dev, vesk_base::IpAddr ip, StackConfig config = {});
  ~LoopbackStack() override;

  const DeviceId& local_id() const override { return dev_.id; }
  // Accepted connections go to the tunnel manager.
  ZarvyResult<void> on_tcp_interface(std::shared_ptr<interface::tcp::AcceptInterface> accepted,
                                     protocol::PackageBox first_box) override;
  bool is_own_endpoint(const Endpoint& ep) const override;
  std::shared_ptr<udp::UdpPacketWriter> udp_interface(const Endpoint& local) const override;
  ZarvyResult<DynamicTunnel> create_tcp_tunnel(const std::shared_ptr<TunnelContainer>&, const EndpointPair&) override;
  Device answer_device() const override { return device_; }
  const Keystore& keystore() const override { return *keystore_; }
  DeviceCache& device_cache() const override { return *cache_; }
  vesk_base::AlarmFactory& alarms() const override { return *alarms_; }
  ConnectTunnelBuilderFactory& builders() const override { return const_cast<LoopbackStack&>(*this); }
  ZarvyResult<OnPackageResult> on_datagram(const std::shared_ptr<TunnelContainer>& c, const protocol::Datagram& p,
                                           bool plaintext) override;
  ZarvyResult<OnPackageResult> on_session_data(const std::shared_ptr<TunnelContainer>&,
                                               const protocol::SessionData&) override;
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&,
                                                     const protocol::TcpSynConnection&) override;
  RawDataHandler* raw_data_handler() const override { return const_cast<LoopbackStack*>(this); }
  ZarvyResult<void> on_raw_data(const DeviceId& remote, ByteSpan data,
                                const DynamicTunnel& tunnel) override;
  void on_raw_run(const DeviceId& remote, std::span<const ByteSpan> frames,
                  const DynamicTunnel& tunnel) override;
  std::shared_ptr<TunnelBuilder> create(const std::shared_ptr<TunnelContainer>& container,
                                        const BuildTunnelParams& params) override;
  void build(std::shared_ptr<TunnelBuilder> builder) override;

  // What a peer passes to build_send to reach this stack.
  BuildTunnelParams params() const { return BuildTunnelParams{device_.desc, std::nullopt, device_}; }
  Endpoint endpoint() const;
  Endpoint tcp_endpoint() const;
  // The datagrams received, in order: (sender, first payload byte, plaintext).
  struct Received {
    DeviceId from;
    Bytes data;
    bool plaintext;
  };
  std::vector<Received> datagrams() const;
  // The package entry the interface delivers to.
  const std::shared_ptr<StackPackageEntry>& receiver() const { return entry_; }

  std::shared_ptr<TunnelManager> manager;
  std::shared_ptr<udp::Interface> interface;
  // Receives the proxies' answers for the containers.
  std::shared_ptr<ProxyManager> proxies;
  // Where a test puts a connect builder of its own in place of the greeting one: made by
  // `make_builder`, started by `start_builder`; both set before the first build_send.
  std::function<std::shared_ptr<TunnelBuilder>(const std::shared_ptr<TunnelContainer>&, const BuildTunnelParams&)>
      make_builder;
  std::function<void(const std::shared_ptr<TunnelBuilder>&)> start_builder;
  // Where received datagrams go besides the record, when set before the first arrives (a
  // datagram service of the test's own).
  std::function<void(const DeviceId& from, const protocol::Datagram&, bool plaintext)> on_datagram_hook;
  std::shared_ptr<interface::tcp::Listener> tcp_listener;
  // Where the named-data channels' raw data goes, when set before traffic starts.
  std::function<ZarvyResult<void>(const DeviceId& remote, ByteSpan, const DynamicTunnel&)>
      ndn_raw_data;
  // The same for the frames of one receive, taken together; without it they go to ndn_raw_data
  // one by one.
  std::function<void(const DeviceId& remote, std::span<const ByteSpan>, const DynamicTunnel&)>
      ndn_raw_run;

  // The stream layer above, when a test has one: SessionData and tunnel-borne TcpSynConnection
  // go there instead of being dropped.
  class StreamUpper {
   public:
    virtual ~StreamUpper() = default;
    virtual ZarvyResult<OnPackageResult> on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                                         const protocol::SessionData& p) = 0;
    virtual ZarvyResult<OnPackageResult> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c,
                                                               const protocol::TcpSynConnection& p) = 0;
  };
  void set_stream_upper(std::weak_ptr<StreamUpper> upper);

 private:
  LoopbackStack() = default;

  TestDevice dev_ = secp_device(1);
  Device device_;
  StackConfig config_;
  std::unique_ptr<vesk_runtime::WorkerAlarmFactory> alarms_;
  std::unique_ptr<Keystore> keystore_;
  std::unique_ptr<DeviceCache> cache_;
  std::shared_ptr<StackPackageEntry> entry_;
  std::shared_ptr<interface::tcp::WorkerTunnelIo> tcp_io_;
  mutable std::mutex mu_;
  std::vector<Received> datagrams_;
  std::weak_ptr<StreamUpper> upper_;
  GreetingBuilders greeting_;
};

}  // namespace vesk_wuq::testing
