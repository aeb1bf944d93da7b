// The UDP tunnel: a Tunnel over one bound UDP interface and one remote UDP endpoint. It answers
// the tunnel handshake, turns Active with the remote's timestamp, notes every sign of life from
// the remote, hands datagrams, stream data and TCP connection packages to its container, sends
// boxes, single packages and raw data, pings while users retain it, and dies by time-out (still
// Connecting after `udp_connect_timeout`, or retained and silent past `udp_ping_timeout`) or on
// request.
//
//   auto t = udp::Tunnel::create(container, owner, interface, remote, ProxyType::none(), alarms);
//   VESK_TRY(t->on_udp_package_box(box));       // from the container, for the tunnel's pair
//   t->retain_keeper();                          // keep-alive pings while retained and Active
//
// Protocol state only: time comes from the alarm factory's clock, timers are its alarms, and
// packets leave through the UdpPacketWriter. The state sits behind one reader-writer lock held
// for short sections; the owner is told and waiters are woken after it is released. The alarm
// factory must accept `set` from any thread (the shell's posts to its worker): `retain_keeper`
// arms the keep-alive from the caller's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/protocol/udp_types.h"
#include "vesk_wuq/tunnel/tunnel.h"

namespace vesk_wuq::udp {

// What a UDP tunnel needs of the container of its remote device.
class TunnelContainerLink {
 public:
  virtual ~TunnelContainerLink() = default;
  virtual const DeviceId& remote_id() const = 0;
  // The container's copy of `tunnel.container`.
  virtual const TunnelContainerConfig& config() const = 0;
  // The local device object a handshake is answered with (as the super nodes know it).
  virtual vesk_base::Device answer_device() const = 0;
  // The packages the tunnel hands on, with the box they came in.
  virtual ZarvyResult<OnPackageResult> on_syn_tunnel(const protocol::SynTunnel& p, const UdpPackageBox& box) = 0;
  virtual ZarvyResult<OnPackageResult> on_ack_tunnel(const protocol::AckTunnel& p, const UdpPackageBox& box) = 0;
  virtual ZarvyResult<OnPackageResult> on_datagram(const protocol::Datagram& p, const UdpPackageBox& box) = 0;
  virtual ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& p, const UdpPackageBox& box) = 0;
  virtual ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection& p,
                                                             const UdpPackageBox& box) = 0;
};

class Tunnel final : public vesk_wuq::Tunnel {
  struct Private {};

 public:
  static constexpr size_t kMtu = 1472;
  static constexpr size_t kRawDataHeaderLen = 8;

  // A Connecting tunnel whose connecting time-out is armed.
  static std::shared_ptr<Tunnel> create(std::shared_ptr<TunnelContainerLink> container,
                                        std::shared_ptr<TunnelOwner> owner, std::shared_ptr<UdpPacketWriter> interface,
                                        Endpoint remote, ProxyType proxy, vesk_base::AlarmFactory& alarms);
  Tunnel(Private, std::shared_ptr<TunnelContainerLink> container, std::shared_ptr<TunnelOwner> owner,
         std::shared_ptr<UdpPacketWriter> interface, Endpoint remote, ProxyType proxy, vesk_base::AlarmFactory& alarms);
  ~Tunnel() override;

  // "UdpTunnel{local:<ep>,remote:<ep>}"
  std::string to_string() const override;
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  vesk_wuq::TunnelState state() const override;
  ProxyType proxy() const override { return proxy_; }
  ZarvyResult<void> send_package(protocol::DynamicPackage package) override;
  size_t raw_data_header_len() const override { return kRawDataHeaderLen; }
  ZarvyResult<size_t> send_raw_data(MutByteSpan buffer) override;
  void send_session_datas(std::span<const protocol::SessionData> packages,
                          std::span<ZarvyResult<size_t>> results) override;
  void send_raw_datas(std::span<const MutByteSpan> buffers, std::span<ZarvyResult<size_t>> results) override;
  void retain_keeper() override;
  void release_keeper() override;
  void mark_dead(vesk_wuq::TunnelState seen) override;
  void reset() override;
  size_t mtu() const override { return kMtu; }

  // The one way a sign of life from the remote is recorded. With a timestamp a Connecting tunnel
  // turns Active under `key`, and an Active one takes a newer timestamp; `update_key` replaces
  // an Active tunnel's key by one of another mix key. Fails ErrorState "tunnel's dead".
  ZarvyResult<void> active(const MixAesKey& key, bool update_key, std::optional<uint64_t> remote_timestamp);
  // Replaces the key of an Active tunnel: ErrorState "not active", or "same key" when the mix
  // key is the held one.
  ZarvyResult<void> try_update_key(const MixAesKey& key);
  // Sends a box made by the caller (also while Connecting: the handshake); ErrorState "tunnel
  // dead".
  ZarvyResult<size_t> send_box(const PackageBox& box);
  // The container, or nothing once Dead.
  std::shared_ptr<TunnelContainerLink> owner() const;
  // Runs `done` with the state once the tunnel has left Connecting: at once when it has.
  void wait_active(std::function<void(vesk_wuq::TunnelState)> done);
  // Every box of the tunnel's endpoint pair, from the container.
  ZarvyResult<void> on_udp_package_box(const UdpPackageBox& box);

  // The zarvy time of the last sign of life; 0 before any.
  uint64_t last_active() const { return last_active_.load(); }
  int32_t keeper_count() const { return keeper_count_.load(); }

 private:
  struct State {
    vesk_wuq::TunnelState::Kind kind = vesk_wuq::TunnelState::Kind::Connecting;
    std::shared_ptr<TunnelOwner> owner;
    std::shared_ptr<TunnelContainerLink> container;
    std::shared_ptr<UdpPacketWriter> interface;
    MixAesKey key;
    uint64_t remote_timestamp = 0;
    std::vector<std::function<void(vesk_wuq::TunnelState)>> waiters;

    vesk_wuq::TunnelState outer() const;
    void kill() {
      kind = vesk_wuq::TunnelState::Kind::Dead;
      owner.reset();
      container.reset();
      interface.reset();
    }
  };
  using Waiters = std::vector<std::function<void(vesk_wuq::TunnelState)>>;

  uint64_t now_zarvy() const;
  void on_connect_timeout();
  void keep_alive_cycle();
  void end_keep_alive();
  static void wake(Waiters& waiters, vesk_wuq::TunnelState s);
  ZarvyResult<OnPackageResult> handle_package(const protocol::DynamicPackage& p, const UdpPackageBox& box, bool update_key);
  ZarvyResult<size_t> send_with(const std::shared_ptr<UdpPacketWriter>& iface, const PackageBox& box);

  const Endpoint local_;
  const Endpoint remote_;
  const ProxyType proxy_;
  const DeviceId remote_id_;
  const TunnelContainerConfig config_;
  const vesk_base::Clock& clock_;
  mutable std::shared_mutex mutex_;
  State state_;
  std::atomic<uint64_t> last_active_{0};
  std::atomic<int32_t> keeper_count_{0};

  // The keep-alive in progress: the owner it reports to at its end and the state it began from.
  std::mutex keep_alive_mutex_;
  bool keep_alive_running_ = false;
  std::shared_ptr<TunnelOwner> keep_alive_owner_;
  vesk_wuq::TunnelState keep_alive_from_ = vesk_wuq::TunnelState::dead();
  std::shared_ptr<TunnelOwner> connect_timeout_owner_;
  std::unique_ptr<vesk_base::Alarm> connect_alarm_;
  std::unique_ptr<vesk_base::Alarm> keep_alive_alarm_;
};

}  // namespace vesk_wuq::udp
