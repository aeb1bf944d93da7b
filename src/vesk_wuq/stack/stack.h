// One opened transport stack for one local device: its bound UDP interfaces and TCP listeners
// (the network listener), key store, device cache, super-node client, tunnel manager and
// datagram service, and the layers that stand on them: the stream manager, which SessionData,
// TcpSynConnection and the streams' accepted TCP connections reach, and the named-data service
// on datagram port 1, which the containers' raw data reaches. Every stack echoes datagrams on
// vport 3; with `debug` set it also serves the debug console on itself. Opening publishes what
// the device is: the device it hands the super-node client lists the endpoints actually bound
// (IPv6 local ones left out), and its body is signed anew. Connections the TCP listeners accept
// go to the tunnel manager, and TCP tunnels run their sockets as tasks on the runtime's workers.
//
//   StackOpenParams params = StackOpenParams::create("vesk-client");
//   params.known_sn = std::vector<Device>{sn_device};
//   VESK_TRY(StackGuard stack, Stack::open(local_device, private_key, std::move(params)));
//   VESK_TRY(auto call, stack->sn_client()->call()->call(std::nullopt, {sn_id}, remote, payload));
//
// Once opened a stack keeps its sockets, threads and timers until it is closed (the runtime's
// shutdown closes every stack still open first), whatever becomes of its guards; closed, it is
// destroyed with the last of them. Its fields are
// set during open and read-only afterwards; each component guards its own state. Thread-safe.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/signer.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/datagram/manager.h"
#include "vesk_wuq/debug/ping.h"
#include "vesk_wuq/debug/stub.h"
#include "vesk_wuq/finder/device_cache.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/interface/net_listener.h"
#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/tcp/tunnel_io.h"
#include "vesk_wuq/interface/udp.h"
#include "vesk_wuq/ndn/stack.h"
#include "vesk_wuq/pn/client/manager.h"
#include "vesk_wuq/sn/client/manager.h"
#include "vesk_wuq/stack/debug_adaptor.h"
#include "vesk_wuq/stack/package_entry.h"
#include "vesk_wuq/stack/stream_adaptor.h"
#include "vesk_wuq/tunnel/manager.h"

namespace vesk_runtime {
class WorkerAlarmFactory;
}  // namespace vesk_runtime

namespace vesk_wuq {

class Stack;

struct StackOpenParams {
  std::unique_ptr<OuterDeviceCache> outer_cache;
  std::optional<std::vector<std::pair<vesk_base::Endpoint, uint16_t>>> tcp_port_mapping;
  // Put into the device cache as configured entries and handed to the super-node cache.
  std::optional<std::vector<Device>> known_sn;
  // Put into the device cache as configured entries.
  std::optional<std::vector<Device>> known_device;
  std::optional<std::vector<Device>> active_pn;
  // Their ids are also appended to the published device's passive proxy list.
  std::optional<std::vector<Device>> passive_pn;
  StackConfig config;

  // The tunnel and stream handshake builders, where the program has them: without tunnel
  // builders the stack's own connect builders run, and without stream builders every stream
  // handshake is refused.
  std::shared_ptr<ConnectTunnelBuilderFactory> builders;
  std::shared_ptr<StreamBuilderFactory> stream_builders;
  // What the named-data service uploads from; none: the debug console's store where there is
  // one, else an empty in-memory store.
  std::unique_ptr<ndn::ChunkReader> chunk_store;
  // What the named-data service does with traffic no session knows; none: serve the store.
  std::shared_ptr<ndn::ChannelEvents> ndn_event;
  // The stack's time: every deadline, time-out and timestamp it reads comes from `clock`, and its
  // timers are `alarms`, whose clock is `clock` (a test's manual clock is both). Both outlive
  // the stack. None: the real clock and alarms on one of the runtime's workers, all the stack's
  // callbacks on that one, one at a time; `alarms` alone: its clock.
  const vesk_base::Clock* clock = nullptr;
  vesk_base::AlarmFactory* alarms = nullptr;

  // Every list absent and the configuration's defaults; the name is not kept.
  static StackOpenParams create(std::string_view name);
};

class Stack final : public ContainerStack,
                    public SnCallStack,
                    public DatagramRoute,
                    public interface::tcp::TcpReceiver,
                    public std::enable_shared_from_this<Stack> {
  struct Private {};

 public:
  // Binds a UDP interface per UDP endpoint and a TCP listener per TCP endpoint of the device's
  // body (mapped ports from `tcp_port_mapping`; an endpoint that cannot be bound is logged and
  // left out), publishes the bound ones in ascending order in a re-signed body, builds the
  // components and starts receiving and accepting. InvalidParam for a device without a body,
  // a body without endpoints or a debug host that is not an IPv4 address; PermissionDenied for
  // a debug host off loopback without `debug.allow_any_address`; the signing error; the debug
  // port's bind error; ErrorState on a runtime worker, where its binding, signing and clean-up
  // would hold every task of that worker (open it from a thread of its own, spawn_blocking
  // say). Nothing keeps running after a failure. Every socket of the stack is made in the
  // network namespace of the thread that opens it.
  static ZarvyResult<std::shared_ptr<Stack>> open(Device local_device, vesk_base::PrivateKey private_key,
                                                   StackOpenParams params);
  Stack(Private, DeviceId local_id);
  ~Stack() override;

  // "WuqStack{local:<id>}"
  std::string to_string() const;

  // Closes the stack, once: its timers stop, its receive threads and accept loops end and are
  // joined, the console and the datagram echo end, every stream and tunnel ends (its connection
  // closed) and the named-data channels close, so that nothing reaches it from the network or
  // the clock any more and its ports are free. From then on what would start something (a
  // tunnel, a stream, a datagram, a super-node call) fails ErrorState "stack closed", and the
  // stack goes with its last guard. A second caller returns once the first close has finished.
  // ErrorState on a runtime worker, where the joins would hold every task of that worker.
  ZarvyResult<void> close();
  bool closed() const override { return closed_.load(); }

  // With `debug` set, its chunk store is the console's (one made at open when none was given).
  const StackConfig& config() const { return config_; }
  // The device as published: bound endpoints, passive proxies, update time, body signature.
  const Device& local_device() const { return local_device_; }
  const std::vector<std::shared_ptr<udp::Interface>>& interfaces() const { return listener_->udp(); }
  const std::vector<std::shared_ptr<interface::tcp::Listener>>& tcp_listeners() const { return listener_->tcp(); }
  SnCache& sn_cache() const override { return *sn_cache_; }
  const std::shared_ptr<ClientManager>& sn_client() const { return sn_client_; }
  const std::shared_ptr<TunnelManager>& tunnel_manager() const { return tunnel_manager_; }
  const std::shared_ptr<DatagramManager>& datagram_manager() const { return datagram_manager_; }
  const std::shared_ptr<StreamManager>& stream_manager() const { return streams_->manager(); }
  // The stack as stream users (a stream pool) take it, living as long as the stack does.
  std::shared_ptr<StreamStack> stream_stack() { return std::shared_ptr<StreamStack>(shared_from_this(), &*streams_); }
  const std::shared_ptr<ndn::NdnService>& ndn() const { return ndn_; }
  const std::shared_ptr<ProxyManager>& proxy_manager() const { return proxy_manager_; }
  const std::shared_ptr<StackPackageEntry>& package_entry() const { return entry_; }
  // Listening once the stack is open, when `debug` is set.
  const std::optional<debug::DebugStub>& debug_console() const { return debug_console_; }
  // The stack as the console and the datagram echo take it, living as long as the stack does.
  std::shared_ptr<debug::DebugStack> debug_stack() {
    return std::shared_ptr<debug::DebugStack>(shared_from_this(), &debug_);
  }
  // The store the named-data service serves: the console's, unless the program gave its own.
  std::unique_ptr<ndn::ChunkReader> ndn_chunk_reader() const;
  IncreaseIdGenerator& id_generator() const { return id_generator_; }
  // Where the stack's sockets are made: the network namespace of the thread that opened it.
  const interface::SocketNamespace& socket_namespace() const { return ns_; }

  // Replaces the known super nodes: each goes into the device cache as a configured entry, and
  // the super-node cache knows exactly these ids.
  void reset_known_sn(const std::vector<Device>& sn_list);
  // The statistics line (also logged every statistic_interval).
  std::string statistic() const;

  // ContainerStack
  const DeviceId& local_id() const override { return local_id_; }
  bool is_own_endpoint(const Endpoint& ep) const override;
  std::shared_ptr<udp::UdpPacketWriter> udp_interface(const Endpoint& local) const override;
  ZarvyResult<DynamicTunnel> create_tcp_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                               const EndpointPair& pair) override;
  Device answer_device() const override { return local_device_; }
  const Keystore& keystore() const override { return *keystore_; }
  DeviceCache& device_cache() const override { return *device_cache_; }
  vesk_base::AlarmFactory& alarms() const override { return *alarms_; }
  // The program's builders, else the stack's own.
  ConnectTunnelBuilderFactory& builders() const override { return *builders_; }
  ZarvyResult<OnPackageResult> on_datagram(const std::shared_ptr<TunnelContainer>& c, const protocol::Datagram& p,
                                           bool plaintext) override;
  ZarvyResult<OnPackageResult> on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                               const protocol::SessionData& p) override;
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c,
                                                     const protocol::TcpSynConnection& p) override;
  std::shared_ptr<TunnelBuilder> stream_acceptor(const std::shared_ptr<TunnelContainer>& c,
                                                 TempSeq remote_seq) override;
  // The named-data channels, which take the containers' frames themselves.
  RawDataHandler* raw_data_handler() const override { return &ndn_->channel_manager(); }
  ZarvyResult<OnPackageResult> on_accepted_tcp_connection(const std::shared_ptr<TunnelContainer>& c,
                                                          const protocol::DynamicPackage& p,
                                                          std::shared_ptr<tcp::AcceptedConnection> accepted) override;

  // TcpReceiver: an accepted connection and its first box go to the tunnel manager.
  ZarvyResult<void> on_tcp_interface(std::shared_ptr<interface::tcp::AcceptInterface> accepted,
                                     protocol::PackageBox first_box) override;

  // SnCallStack
  const SnCallConfig& call_config() const override { return config_.sn_client.call; }
  Device call_peer_info() const override;
  std::vector<DeviceId> active_proxies() const override { return proxy_manager_->active_proxies(); }
  std::vector<UdpWriter> udp_interfaces() const override;
  void send_box_mult(const protocol::PackageBox& box, const UdpSendPairs& pairs) const override;
  std::vector<vesk_base::Endpoint> published_endpoints() const override;
  std::vector<vesk_base::Endpoint> tcp_listener_locals() const override;
  std::shared_ptr<CallTunnel> tcp_call(std::weak_ptr<CallSession> owner, const vesk_base::Endpoint& remote,
                                       Duration timeout) const override;
  bool update_outer(const vesk_base::Endpoint& local, const vesk_base::Endpoint& outer) override;
  // A forwarded call: an empty payload is ignored; else the tunnel manager's answer to it.
  ZarvyResult<void> on_called(const protocol::SnCalled& called) override;

  // DatagramRoute
  ZarvyResult<void> send_datagram(const protocol::Datagram& package, const DeviceId& remote, bool plaintext) override;

 private:
  friend class StackStreams;
  // Set once the stack and every member are destroyed, on whichever thread that happens.
  class Gone {
   public:
    std::future<void> watch() { return done_.get_future(); }
    ~Gone() { done_.set_value(); }

   private:
    std::promise<void> done_;
  };

  static ZarvyResult<void> open_into(const std::shared_ptr<Stack>& s, Device local_device,
                                     vesk_base::PrivateKey private_key, StackOpenParams params);
  void close_now();
  void arm_timers();
  void on_sn_tick();
  void on_statistic_tick();

  // First, so that it is destroyed last.
  Gone gone_;
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  // The stack itself while it is open: it serves whatever becomes of its guards.
  std::shared_ptr<Stack> keep_open_;
  // Closes the stack before the runtime shuts down, while it is open.
  vesk_runtime::ShutdownCloser closer_;
  StackConfig config_;
  Device local_device_;
  DeviceId local_id_;
  interface::SocketNamespace ns_;
  std::unique_ptr<Keystore> keystore_;
  std::unique_ptr<DeviceCache> device_cache_;
  std::unique_ptr<SnCache> sn_cache_;
  mutable IncreaseIdGenerator id_generator_;
  std::unique_ptr<vesk_runtime::WorkerAlarmFactory> own_alarms_;  // when the opener gave none
  vesk_base::AlarmFactory* alarms_ = nullptr;
  std::optional<interface::NetManager> net_;
  // The manager's listener, taken once at open.
  std::optional<interface::NetListener> listener_;
  std::shared_ptr<interface::tcp::WorkerTunnelIo> tcp_io_;
  // The reverse connects of the TCP tunnels, through the super-node call client.
  std::shared_ptr<interface::tcp::ReverseCall> tcp_reverse_;
  std::shared_ptr<ProxyManager> proxy_manager_;
  std::shared_ptr<ClientManager> sn_client_;
  std::shared_ptr<TunnelManager> tunnel_manager_;
  std::shared_ptr<DatagramManager> datagram_manager_;
  std::shared_ptr<StackPackageEntry> entry_;
  std::shared_ptr<ConnectTunnelBuilderFactory> builders_;
  std::optional<StackStreams> streams_;
  std::shared_ptr<ndn::NdnService> ndn_;
  // A handle on the store the named-data service serves, for the console's reader.
  std::unique_ptr<ndn::ChunkReader> ndn_store_;
  StackDebug debug_{*this};
  std::optional<debug::DebugStub> debug_console_;
  std::optional<debug::PingStub> echo_;
  // Whether the named-data service's jobs still go to their worker.
  struct JobGate;
  std::shared_ptr<JobGate> ndn_jobs_;
  std::unique_ptr<vesk_base::Alarm> sn_alarm_;
  std::unique_ptr<vesk_base::Alarm> statistic_alarm_;
  std::unique_ptr<vesk_base::Alarm> datagram_alarm_;
};

using StackGuard = std::shared_ptr<Stack>;

}  // namespace vesk_wuq
