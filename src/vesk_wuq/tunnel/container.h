// All that a stack keeps for one remote device: its tunnels (one per endpoint pair), the
// container's own state derived from their reports (Connecting, Active with a default tunnel,
// Dead), the builder trying to reach the device, the packages waiting for a tunnel, and the
// handshake sequences towards it. Tunnels report to it as their TunnelOwner; senders hand it
// packages; the tunnel manager hands it every box and raw datagram from its device.
//
//   auto c = TunnelContainer::create(stack, remote_desc, config.tunnel.container);
//   VESK_TRY(c->build_send(package, params, false));   // queued, a builder started if none runs
//   c->wait_active([](TunnelState s) { ... });           // once it has left Connecting
//
// Protocol state only: the stack is reached through ContainerStack (weakly held), time through
// the stack's alarm factory. One reader-writer lock guards the state; under it tunnels are only
// read or created, never made to act: what to wake, release, retain, reset and send is collected
// and done after the lock is released, so the lock order is container before tunnel.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/finder/device_cache.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/protocol/udp_types.h"
#include "vesk_wuq/tunnel/builder/builder.h"
#include "vesk_wuq/tunnel/stream_connector.h"
#include "vesk_wuq/tunnel/tcp.h"
#include "vesk_wuq/tunnel/tunnel.h"
#include "vesk_wuq/tunnel/udp.h"

namespace vesk_wuq {

class TunnelContainer;

// What a connect attempt knows of the remote.
struct BuildTunnelParams {
  vesk_base::DeviceDesc remote;
  std::optional<std::vector<DeviceId>> remote_sn;
  std::optional<Device> remote_desc;
  // "BuildTunnelParams{remote_sn: <list or None>, remote_desc:true|false}"
  std::string to_string() const;
};

// Whether an endpoint from the network names one host we may send to or connect to: not the
// unspecified address, not a multicast or broadcast one, not port 0.
bool unicast_endpoint(const Endpoint& ep);

// Makes and starts the connect tunnel builders; the stack installs the real one.
class ConnectTunnelBuilderFactory {
 public:
  virtual ~ConnectTunnelBuilderFactory() = default;
  virtual std::shared_ptr<TunnelBuilder> create(const std::shared_ptr<TunnelContainer>& container,
                                                const BuildTunnelParams& params) = 0;
  // Runs the builder's build, away from the caller.
  virtual void build(std::shared_ptr<TunnelBuilder> builder) = 0;
  // The called side: a builder answering a tunnel call whose SynTunnel has `caller_seq`; null
  // where the stack has none.
  virtual std::shared_ptr<TunnelBuilder> create_accept(const std::shared_ptr<TunnelContainer>& container,
                                                       TempSeq caller_seq) {
    (void)container, (void)caller_seq;
    return nullptr;
  }
  // Runs an accept builder's build with the caller's box and the call's active proxies.
  virtual void build_accept(std::shared_ptr<TunnelBuilder> builder, protocol::PackageBox caller_box,
                            std::vector<DeviceId> active_pn_list) {
    (void)builder, (void)caller_box, (void)active_pn_list;
  }
};

// Where a container's named-data frames go: the named-data channels take them straight from the
// container, the stack only hands the handler out.
class RawDataHandler {
 public:
  virtual ~RawDataHandler() = default;
  // One frame of a tunnel of the container of `remote`.
  virtual ZarvyResult<void> on_raw_data(const DeviceId& remote, ByteSpan data,
                                        const DynamicTunnel& tunnel) = 0;
  // Frames one receive gave, in order; a frame that fails is dropped.
  virtual void on_raw_run(const DeviceId& remote, std::span<const ByteSpan> frames,
                          const DynamicTunnel& tunnel) {
    for (const ByteSpan frame : frames) (void)on_raw_data(remote, frame, tunnel);
  }
};

// What a container needs of its stack and of the layers above it.
class ContainerStack {
 public:
  virtual ~ContainerStack() = default;
  virtual const DeviceId& local_id() const = 0;
  // Once closed, a stack starts nothing more: its containers act as if it were gone.
  virtual bool closed() const { return false; }
  // Whether `ep` is one of the stack's own endpoints.
  virtual bool is_own_endpoint(const Endpoint& ep) const = 0;
  // The bound UDP interface of `local`, or null.
  virtual std::shared_ptr<udp::UdpPacketWriter> udp_interface(const Endpoint& local) const = 0;
  virtual ZarvyResult<DynamicTunnel> create_tcp_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                                       const EndpointPair& pair) = 0;
  // The local device object handshakes answer with.
  virtual Device answer_device() const = 0;
  virtual const Keystore& keystore() const = 0;
  virtual DeviceCache& device_cache() const = 0;
  virtual vesk_base::AlarmFactory& alarms() const = 0;
  virtual ConnectTunnelBuilderFactory& builders() const = 0;
  // The datagram, stream and named-data layers.
  virtual ZarvyResult<OnPackageResult> on_datagram(const std::shared_ptr<TunnelContainer>& c,
                                                   const protocol::Datagram& p, bool plaintext) = 0;
  virtual ZarvyResult<OnPackageResult> on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                                       const protocol::SessionData& p) = 0;
  virtual ZarvyResult<OnPackageResult> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c,
                                                             const protocol::TcpSynConnection& p) = 0;
  // The named-data layer, living as long as the stack; null where there is none.
  virtual RawDataHandler* raw_data_handler() const = 0;
  // The builder of the stream `remote_seq` of the container's remote while that stream is being
  // accepted; null when there is no such stream or it no longer accepts.
  virtual std::shared_ptr<TunnelBuilder> stream_acceptor(const std::shared_ptr<TunnelContainer>& c,
                                                         TempSeq remote_seq) {
    (void)c, (void)remote_seq;
    return nullptr;
  }
  // A TcpSynConnection or TcpAckConnection that opened an accepted connection, for the streams.
  virtual ZarvyResult<OnPackageResult> on_accepted_tcp_connection(const std::shared_ptr<TunnelContainer>& c,
                                                                  const protocol::DynamicPackage& p,
                                                                  std::shared_ptr<tcp::AcceptedConnection> accepted) {
    (void)c, (void)p, (void)accepted;
    return ZarvyError(ZarvyErrorCode::UnSupport, "no stream layer for accepted tcp connections");
  }
};

// Which builder a connecting container runs.
enum class TunnelBuildKind : uint8_t { Idle, ConnectStream, AcceptStream, ConnectTunnel, AcceptTunnel };

class TunnelContainer final : public TunnelOwner,
                              public udp::TunnelContainerLink,
                              public udp::OnUdpPackageBox,
                              public udp::OnUdpRawData,
                              public tcp::TunnelContainerLink,
                              public std::enable_shared_from_this<TunnelContainer> {
  struct Private {};

 public:
  static std::shared_ptr<TunnelContainer> create(std::weak_ptr<ContainerStack> stack, vesk_base::DeviceDesc remote,
                                                 TunnelContainerConfig config);
  TunnelContainer(Private, std::weak_ptr<ContainerStack> stack, vesk_base::DeviceDesc remote, DeviceId remote_id,
                  TunnelContainerConfig config);

  // "TunnelContainer{local:<id>, remote:<id>}"
  std::string to_string() const;
  const vesk_base::DeviceDesc& remote_desc() const { return remote_desc_; }
  const DeviceId& remote_id() const override { return remote_; }
  const TunnelContainerConfig& config() const override { return config_; }
  // Never 0, also across the wrap.
  TempSeq generate_sequence() override { return sequence_generator_.generate(); }

  TunnelState state() const;
  // The zarvy time of the container's last change of state or default tunnel.
  uint64_t last_update() const;
  // `done` runs with the state once the container has left Connecting (at once if it has).
  void wait_active(std::function<void(TunnelState)> done);
  // Active: the default; Connecting: the first Active UDP tunnel, else NotFound "no default
  // tunnel"; Dead: ErrorState "tunnel's dead".
  ZarvyResult<DynamicTunnel> default_tunnel() const;
  // The tunnel stored for `pair`, if any.
  std::optional<DynamicTunnel> tunnel_of(const EndpointPair& pair) const;
  // The tunnel of `pair`, stored or new (true when new). InvalidInput "remote is self";
  // NotFound "udp interface not found".
  ZarvyResult<std::pair<DynamicTunnel, bool>> create_tunnel(const EndpointPair& pair, ProxyType proxy);
  // How many tunnels the container holds.
  size_t tunnel_count() const;

  // One package over the default tunnel; plaintext only for a Datagram, as raw data.
  ZarvyResult<void> send_package(protocol::DynamicPackage package, bool plaintext);
  // In order over the default tunnel; the first failure ends it.
  ZarvyResult<void> send_packages(std::vector<protocol::DynamicPackage> packages);
  // Active: sends at once. Otherwise queues the package and, if no builder runs, starts a connect
  // tunnel builder (dropping the remote's keys and learnt device first). Succeeds unless an
  // Active send fails.
  ZarvyResult<void> build_send(protocol::DynamicPackage package, const BuildTunnelParams& params, bool plaintext);
  // The kind of builder installed (Idle unless Connecting with one).
  TunnelBuildKind build_kind() const;
  // Arms a connect watch: still Connecting after `connect_timeout`, the container is Dead.
  void sync_connecting();
  // Ends an Active container over a UDP default, for a stream that failed over it; refused
  // ("tunnel has updated", "tunnel's connecting", "tunnel's dead", "default tcp tunnel",
  // "tunnel's active") unless nothing changed since the caller looked.
  ZarvyResult<void> mark_dead(uint64_t remote_timestamp, uint64_t last_update);
  // Dead, every tunnel reset.
  void reset();

  // How a stream reaches the remote from the active tunnels: Tcp for an Active TCP tunnel (one
  // whose remote port is not 0 first), else Package when an Active UDP tunnel exists.
  std::optional<StreamConnectorSelector> select_stream_connector_by_exists() const;
  // How a new stream reaches the remote: by the active tunnels, else by a new connect stream
  // builder (`make_builder`; the remote's keys and learnt device are dropped first), or, when a
  // builder already runs, by the tunnels it leaves once it has finished (ErrorState "tunnel's
  // dead" when none). `done` runs once, maybe on this thread, never under the container's lock.
  void select_stream_connector(const std::function<std::shared_ptr<ConnectStreamBuilder>()>& make_builder,
                               std::function<void(ZarvyResult<StreamConnectorSelector>)> done);

  // TunnelOwner.
  void sync_tunnel_state(const DynamicTunnel& tunnel, TunnelState from, TunnelState to) override;
  std::shared_ptr<TunnelOwner> clone_as_tunnel_owner() override { return shared_from_this(); }

  // Traffic from the remote, from the tunnel manager.
  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override;
  ZarvyResult<void> on_udp_raw_data(ByteSpan data, const udp::UdpRawDataContext& ctx) override;
  // Datagrams of one read: one tunnel look-up, and the named-data frames among them go on together.
  void on_udp_raw_run(std::span<const ByteSpan> datas, const udp::UdpRawDataContext& ctx) override;
  // A connection the remote opened to our listener, with its first box: for the TCP tunnel of
  // (its local endpoint, the unspecified endpoint of that IP version with port 0).
  ZarvyResult<OnPackageResult> on_tcp_interface(std::shared_ptr<tcp::AcceptedConnection> accepted,
                                                const protocol::PackageBox& first);
  // Raw data from any of the container's tunnels.
  ZarvyResult<void> on_raw_data(ByteSpan data, const DynamicTunnel& tunnel) override;
  void on_raw_run(std::span<const ByteSpan> frames, const DynamicTunnel& tunnel) override;
  // A call the remote made through a super node, with the caller's box (its SynTunnel, after
  // an optional Exchange; the tunnel manager checked both). With reverse endpoints: a TCP tunnel
  // connects to each (at most 8, none multicast, broadcast or unspecified). Otherwise a running
  // connect builder takes the call, or an accept builder answers it; a call the state refuses
  // ("another builder exists", "tunnel's active") is logged and still succeeds. A call for a
  // stream (the SynTunnel followed by the stream's SYN) opens the accepting stream, whose builder
  // answers it the same way; a second package that is no SYN is InvalidInput.
  ZarvyResult<void> on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller_box);
  // An AckProxy from `proxy`, for the running builder.
  ZarvyResult<OnPackageResult> on_ack_proxy(const protocol::AckProxy& p, const DeviceId& proxy);

  // What the container's UDP tunnels hand on.
  Device answer_device() const override;
  ZarvyResult<OnPackageResult> on_syn_tunnel(const protocol::SynTunnel& p, const udp::UdpPackageBox& box) override;
  ZarvyResult<OnPackageResult> on_ack_tunnel(const protocol::AckTunnel& p, const udp::UdpPackageBox& box) override;
  ZarvyResult<OnPackageResult> on_datagram(const protocol::Datagram& p, const udp::UdpPackageBox& box) override;
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& p, const udp::UdpPackageBox& box) override;
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection& p,
                                                     const udp::UdpPackageBox& box) override;

  // What the container's TCP tunnels hand on.
  vesk_base::Device remote_device() const override;
  const Keystore* tcp_keystore() const override;
  ZarvyResult<OnPackageResult> on_tcp_handshake(const protocol::DynamicPackage& p) override;
  ZarvyResult<OnPackageResult> on_tcp_package(const protocol::DynamicPackage& p) override;
  ZarvyResult<OnPackageResult> on_accepted_connection(const protocol::DynamicPackage& p,
                                                      std::shared_ptr<tcp::AcceptedConnection> accepted) override;

 private:
  enum class Kind : uint8_t { Connecting, Active, Dead };
  using Waiters = std::vector<std::function<void(TunnelState)>>;
  struct PairLess {
    bool operator()(const EndpointPair& a, const EndpointPair& b) const {
      if (auto c = a.local <=> b.local; c != 0) return c < 0;
      return (a.remote <=> b.remote) < 0;
    }
  };
  struct State {
    Kind kind = Kind::Connecting;
    TunnelBuildKind build = TunnelBuildKind::Idle;
    std::shared_ptr<TunnelBuilder> builder;
    Waiters waiters;
    std::deque<std::pair<protocol::DynamicPackage, bool>> pending;
    DynamicTunnel default_tunnel;
    uint64_t remote_timestamp = 0;
    TunnelState former = TunnelState::connecting();
    uint64_t when = 0;
    uint64_t last_update = 0;
    std::map<EndpointPair, DynamicTunnel, PairLess> entries;

    TunnelState outer() const;
  };

  std::shared_ptr<ContainerStack> stack() const;
  uint64_t now_zarvy() const;
  // Connecting anew with `builder` of `kind`: no waiters, no pending packages.
  void restart_locked(std::shared_ptr<TunnelBuilder> builder, TunnelBuildKind kind);
  // What the state makes of a call: `fresh` installed as a builder of `kind`, a running connect
  // builder to take it, or a refusal. A caller newer than `ts` than the Active state's remote
  // resets every tunnel.
  struct CallTaken {
    bool installed = false;
    std::shared_ptr<TunnelBuilder> existing;
    std::optional<ZarvyError> refused;
  };
  CallTaken take_call(std::shared_ptr<TunnelBuilder> fresh, TunnelBuildKind kind, uint64_t ts);
  ZarvyResult<void> on_stream_called(const protocol::SnCalled& called, const protocol::PackageBox& caller_box,
                                     const protocol::DynamicPackage& second, ContainerStack& s, uint64_t ts);
  // Moves the state to Dead from `former`, taking every tunnel out; the taken ones.
  std::vector<DynamicTunnel> kill_locked(TunnelState former, uint64_t now);
  static bool prefer(const Tunnel& current, const Tunnel& candidate);
  std::optional<StreamConnectorSelector> by_exists_locked() const;
  void add_device(const Device& d);
  // Hands a package to the layers above through `call`; a failure is logged and returned.
  template <class P, class F>
  ZarvyResult<OnPackageResult> hand_up(const P& p, F call);
  ZarvyResult<udp::Tunnel*> udp_tunnel_for(const udp::UdpPackageBox& box, DynamicTunnel& holder);
  // The UDP tunnel raw data under `ctx` arrived on, into `holder`, marked active under its key.
  ZarvyResult<void> udp_raw_tunnel(const udp::UdpRawDataContext& ctx, DynamicTunnel& holder);

  const std::weak_ptr<ContainerStack> stack_;
  const vesk_base::Clock& clock_;  // the stack's, also once it is gone
  const vesk_base::DeviceDesc remote_desc_;
  const DeviceId remote_;
  const TunnelContainerConfig config_;
  TempSeqGenerator sequence_generator_{clock_};
  mutable std::shared_mutex mutex_;
  State state_;
  std::mutex watch_mutex_;
  std::vector<std::unique_ptr<vesk_base::Alarm>> watches_;
};

}  // namespace vesk_wuq
