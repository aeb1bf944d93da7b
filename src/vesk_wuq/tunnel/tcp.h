// The TCP tunnel: a Tunnel between one local TCP endpoint and one remote TCP endpoint, carried by
// one confirmed connection at a time. It connects directly (remote port not 0) or asks the remote
// to connect back (port 0), takes connections the remote opened to our listener, may know the
// remote alive before it holds a connection (PreActive, reported as Active), and replaces its
// connection by a newer handshake (a later remote timestamp, or a newer sequence across the wrap).
// Packages and raw data wait in a bounded send queue, named-data pieces in its ring of 1472-byte
// slots (tcp_send_queue.h); the connection's send loop drains both, packages first.
//
//   auto t = tcp::Tunnel::create(container, owner, io, EndpointPair(local, remote), alarms);
//   VESK_TRY(t->connect());                         // the answer makes it Active
//   VESK_TRY(t->send_package(std::move(package)));  // queued; Pending "full" past the room
//
// Protocol state only: the network is reached through TunnelIo, which the shell implements with
// tasks on the runtime's workers (the send loop in passes of send_pass, woken by the queue); time
// comes from the alarm factory's clock and the keep-alive runs on its alarms (which must accept
// `set` from any thread). The state sits behind one lock held for short sections; the owner is
// told, connections are closed and the I/O is started after it is released.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/tunnel/tcp_send_queue.h"
#include "vesk_wuq/tunnel/tcp_types.h"
#include "vesk_wuq/tunnel/tunnel.h"
#include "vesk_wuq/types/grid.h"

namespace vesk_wuq::tcp {

// Whether handshake sequence `s` is newer than `s0`: the greater one, unless both are non-zero
// and lie 2^31 or more apart, when the smaller one has wrapped past the other.
bool is_newer_sequence(TempSeq s, TempSeq s0);

// Pieces a send pass writes in one call at most: 376 KB. Writes of 64 (94 KB) left the kernel a
// short segment behind every 94 KB, and its per-packet work cost the transfer about as much as a
// pass over the bytes.
inline constexpr size_t kPieceBatch = 256;

// What a connection attempt gives when the remote took the handshake.
struct Established {
  uint64_t remote_timestamp = 0;
  std::shared_ptr<PackageConnection> connection;
  TempSeq sequence;
};

// An outgoing connection to open (or one already open) and the first box to confirm it with.
struct ConnectRequest {
  Endpoint local, remote;
  vesk_base::Device remote_device;
  MixAesKey key;
  std::vector<protocol::DynamicPackage> first;
  Duration connect_timeout{};
  Duration confirm_timeout{};
  std::shared_ptr<OutgoingConnection> given;
};

struct Confirmed {
  std::shared_ptr<PackageConnection> connection;
  protocol::PackageBox answer;
};

class Tunnel;

// The network work of TCP tunnels, done away from the caller; every callback runs once.
class TunnelIo {
 public:
  virtual ~TunnelIo() = default;
  // Opens the connection (unless given), sends the first box and reads the answer box.
  virtual void connect(ConnectRequest request, std::function<void(ZarvyResult<Confirmed>)> done) = 0;
  // Asks the remote, through its super node, to connect back to our listeners; `done` when the
  // call ended (the connection itself arrives through the listener).
  virtual void reverse_connect(std::shared_ptr<Tunnel> tunnel, std::function<void(ZarvyResult<void>)> done) = 0;
  // Answers an accepted connection with one box of `answer`; the confirmed connection.
  virtual void confirm_accept(std::shared_ptr<AcceptedConnection> accepted,
                              std::vector<protocol::DynamicPackage> answer,
                              std::function<void(ZarvyResult<std::shared_ptr<PackageConnection>>)> done) = 0;
  // Runs the connection's receive loop (into `Tunnel::on_box`, `on_raw`, `on_interface_error`)
  // and its send loop (passes of `Tunnel::send_pass` between `begin_send_loop` and
  // `end_send_loop`) until the connection fails or is closed.
  virtual void run(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<PackageConnection> connection) = 0;
};

// What a TCP tunnel needs of the container of its remote device.
class TunnelContainerLink {
 public:
  virtual ~TunnelContainerLink() = default;
  virtual const DeviceId& remote_id() const = 0;
  virtual const TunnelContainerConfig& config() const = 0;
  // The remote device as the cache knows it, else its description alone.
  virtual vesk_base::Device remote_device() const = 0;
  // The local device object, signed by this device, that handshakes carry.
  virtual vesk_base::Device answer_device() const = 0;
  virtual TempSeq generate_sequence() = 0;
  // Null once the stack is gone.
  virtual const Keystore* tcp_keystore() const = 0;
  // The handshake packages, for the device cache.
  virtual ZarvyResult<OnPackageResult> on_tcp_handshake(const protocol::DynamicPackage& p) = 0;
  // Datagram, SessionData and TcpSynConnection from a confirmed connection.
  virtual ZarvyResult<OnPackageResult> on_tcp_package(const protocol::DynamicPackage& p) = 0;
  // TcpSynConnection or TcpAckConnection that opened an accepted connection, for the streams.
  virtual ZarvyResult<OnPackageResult> on_accepted_connection(const protocol::DynamicPackage& p,
                                                              std::shared_ptr<AcceptedConnection> accepted) = 0;
  virtual ZarvyResult<void> on_raw_data(ByteSpan data, const DynamicTunnel& from) = 0;
  // The raw frames one receive gave, in order; a frame that fails is dropped.
  virtual void on_raw_run(std::span<const ByteSpan> frames, const DynamicTunnel& from) {
    for (const ByteSpan frame : frames) (void)on_raw_data(frame, from);
  }
};

class Tunnel final : public vesk_wuq::Tunnel {
  struct Private {};

 public:
  static constexpr size_t kMtu = 1460;
  // The mtu a TCP handshake answer announces (the UDP one: peers read it so).
  static constexpr uint16_t kAnswerMtu = 1472;
  static constexpr size_t kRawDataHeaderLen = 2;

  static std::shared_ptr<Tunnel> create(std::shared_ptr<TunnelContainerLink> container,
                                        std::shared_ptr<TunnelOwner> owner, std::shared_ptr<TunnelIo> io,
                                        EndpointPair pair, vesk_base::AlarmFactory& alarms);
  Tunnel(Private, std::shared_ptr<TunnelContainerLink> container, std::shared_ptr<TunnelOwner> owner,
         std::shared_ptr<TunnelIo> io, EndpointPair pair, vesk_base::AlarmFactory& alarms);
  ~Tunnel() override;

  // "TcpTunnel{remote_device:<id>, local:<ep>, remote:<ep>}"
  std::string to_string() const override;
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  const DeviceId& remote_id() const { return remote_id_; }
  vesk_wuq::TunnelState state() const override;
  ProxyType proxy() const override { return ProxyType::none(); }
  // Queued: PreActive or Active only (ErrorState "tunnel not active"); a PreActive tunnel starts
  // a connect. UnSupport for SessionData; Pending "full" when the queue has no room.
  ZarvyResult<void> send_package(protocol::DynamicPackage package) override;
  size_t raw_data_header_len() const override { return kRawDataHeaderLen; }
  ZarvyResult<size_t> send_raw_data(MutByteSpan buffer) override;
  void retain_keeper() override;
  void release_keeper() override;
  void mark_dead(vesk_wuq::TunnelState seen) override;
  void reset() override;
  size_t mtu() const override { return kMtu; }

  // The remote is alive with timestamp `t`, apart from any connection. ErrorState "tunnel dead".
  ZarvyResult<void> pre_active(uint64_t t);
  // A direct attempt (remote port not 0) or a reverse one (port 0, PreActive only).
  ZarvyResult<void> connect();
  // The handshake over a connection already open (Connecting only).
  ZarvyResult<void> connect_with_interface(std::shared_ptr<OutgoingConnection> connection);
  // The outcome of an attempt or of an accepted handshake.
  void active_with_interface(ZarvyResult<Established> outcome);
  // A read or write on `connection` failed: Dead when it is the current one.
  void on_interface_error(const std::shared_ptr<PackageConnection>& connection, const ZarvyError& e);
  // Named-data pieces written in place into the queue's ring (SendQueue::fill_pieces): Active
  // only, else ErrorState "not active".
  ZarvyResult<size_t> fill_data_pieces(size_t max, const std::function<size_t(MutByteSpan slot)>& make);
  // Runs `on_drain` from the send loop, outside every lock, each time the piece ring drains to
  // half its slots, so that its filler keeps the connection busy without waiting for a timer.
  // A later call replaces it; an empty one stops it.
  void set_piece_drain(std::function<void()> on_drain);
  // A connection the remote opened to our listener, with its first box (the container calls
  // this for tunnels of remote port 0).
  ZarvyResult<OnPackageResult> on_tcp_interface(std::shared_ptr<AcceptedConnection> accepted,
                                                const protocol::PackageBox& first);

  // From the receive loop of `connection`.
  void on_box(const std::shared_ptr<PackageConnection>& connection, const protocol::PackageBox& box);
  // Raw frames, in the runs one read gave.
  void on_raw(const std::shared_ptr<PackageConnection>& connection, std::span<const ByteSpan> frames);
  // The send loop of `connection`, run by its caller (the shell's task) in passes that never
  // wait. The queue of the loop, its start logged; null when `connection` is not the Active
  // tunnel's current one (the loop ends at once). The caller sets the queue's wake to learn
  // when an Idle loop has something to send.
  std::shared_ptr<SendQueue> begin_send_loop(const std::shared_ptr<PackageConnection>& connection);
  // The buffers one send loop writes from.
  struct SendBuffers {
    Bytes buf = Bytes(kTcpBufferSize, 0);
    std::array<MutByteSpan, kPieceBatch> runs;
  };
  // One pass: the next entry, then, unless an entry waits behind it, the pieces in one write
  // straight from the ring (at most kPieceBatch; the next pass takes the rest on). Sent: more
  // may wait; Idle: nothing waits (the queue's wake tells when something does); Over: the queue
  // closed, or a write failed (ended as by end_send_loop).
  enum class SendPass : uint8_t { Sent, Idle, Over };
  SendPass send_pass(const std::shared_ptr<PackageConnection>& connection, SendQueue& queue, SendBuffers& bufs);
  // A write of the loop failed outside send_pass: the connection's error, and the loop ends.
  void end_send_loop(const std::shared_ptr<PackageConnection>& connection, const ZarvyError& e);

  uint64_t last_active() const { return last_active_.load(); }
  int32_t keeper_count() const { return keeper_count_.load(); }
  // The current connection's handshake sequence, when Active.
  std::optional<TempSeq> sequence() const;

 private:
  enum class Kind : uint8_t { Connecting, PreActive, Active, Dead };
  enum class Connector : uint8_t { None, Direct, Reverse };
  struct State {
    Kind kind = Kind::Connecting;
    Connector connector = Connector::None;
    uint64_t remote_timestamp = 0;
    std::shared_ptr<TunnelContainerLink> container;
    std::shared_ptr<TunnelOwner> owner;
    std::shared_ptr<SendQueue> queue;
    std::shared_ptr<PackageConnection> connection;
    TempSeq sequence;
    // Bumped whenever a reverse attempt is given up: its late end changes nothing.
    uint64_t reverse_generation = 0;

    vesk_wuq::TunnelState outer() const;
  };
  // What a change leaves to do once the lock is released.
  struct After {
    vesk_wuq::TunnelState from = vesk_wuq::TunnelState::connecting();
    vesk_wuq::TunnelState to = vesk_wuq::TunnelState::connecting();
    std::shared_ptr<TunnelOwner> owner;
    std::shared_ptr<PackageConnection> close;
    std::shared_ptr<SendQueue> close_queue;
    std::shared_ptr<PackageConnection> run;
    bool report = true;
  };

  uint64_t now_zarvy() const;
  std::shared_ptr<SendQueue> new_queue() const;
  // Dead from the current state; the lock is held.
  void kill_locked(After& after);
  void finish(After after);
  void start_direct(std::shared_ptr<TunnelContainerLink> container, std::shared_ptr<OutgoingConnection> given);
  void on_connected(const std::shared_ptr<TunnelContainerLink>& container, TempSeq seq, ZarvyResult<Confirmed> r);
  void start_reverse(std::shared_ptr<TunnelContainerLink> container);
  void retain_connect(uint64_t r);
  void ping_pass();
  ZarvyResult<void> enqueue(SignalElem e);

  const Endpoint local_;
  const Endpoint remote_;
  const DeviceId remote_id_;
  const TunnelContainerConfig config_;
  const std::shared_ptr<TunnelIo> io_;
  vesk_base::AlarmFactory& alarms_;
  mutable std::mutex mutex_;
  State state_;
  std::atomic<uint64_t> last_active_{0};
  std::shared_ptr<const std::function<void()>> piece_drain_;  // under mutex_
  std::atomic<uint64_t> retain_connect_time_{0};
  std::atomic<int32_t> keeper_count_{0};
  std::mutex alarm_mutex_;
  std::unique_ptr<vesk_base::Alarm> retain_alarm_;
  // The ping loop, one per tunnel: it sleeps while the tunnel is not Active (a pass then has
  // nothing to do) and is woken on the next point of its grid when the state or the keepers
  // change.
  GridAlarm ping_{config_.tcp_ping_interval};
};

}  // namespace vesk_wuq::tcp
