// One bound UDP socket of a stack, and the thread that receives on it. Every datagram that
// reaches the device over UDP enters the stack here: raw tunnel data (byte 0 has bit 0x80 and
// the first 8 bytes, that bit cleared, name a key the store holds) goes to `on_udp_raw_data`;
// anything else is decoded as a box in the receive buffer itself and handed on, a box that
// opens with a key exchange to be verified first. Every datagram the stack sends over UDP
// leaves through one of the send operations.
//
//   VESK_TRY(auto iface, udp::Interface::bind(local, std::nullopt, std::nullopt, config.interface.udp));
//   iface->start(receiver);                     // a weak handle: the thread never keeps it alive
//   VESK_TRY(size_t n, iface->send_box_to(PackageBoxEncodeContext{}, box, remote));
//   iface->stop();                              // the stack closes: the thread ends, is joined
//
// The datagrams of one send pass for one remote leave together (`send_bufs_to` and the batch
// forms of the writer): one sendmmsg per 64, and where the kernel segments UDP (probed at bind,
// dropped at its first refusal) each run of equal sizes as one super-datagram it cuts up.
//
// Received datagrams are handled synchronously on the receive thread, in a 30,720-byte buffer of
// that thread, with no allocation for a box under a known key; so nothing behind the receiver
// may block. Sends come from any thread (the runtime's workers among them); each encodes into
// its own thread's buffer, and none waits: a datagram the socket cannot take now (its send
// buffer full behind a slow link) is dropped as a full queue drops it, reported sent and
// counted, and left to the senders' resends and congestion control as any loss is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/interface/socket_namespace.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/protocol/udp_types.h"

namespace vesk_runtime {
class ShutdownCloser;
}  // namespace vesk_runtime

namespace vesk_wuq::udp {

using vesk_base::Endpoint;
using vesk_wuq::protocol::PackageBox;
using vesk_wuq::protocol::PackageBoxEncodeContext;

// What a receive thread delivers to: the stack's package entry.
class UdpReceiver : public OnUdpPackageBox, public OnUdpRawData {
 public:
  // The store that names keys and opens boxes.
  virtual const Keystore& keystore() const = 0;
  // A box that opens with an Exchange: verified away from the receive thread before it is
  // delivered with `on_udp_package_box`; returns at once.
  virtual void on_udp_exchange_box(UdpPackageBox box) = 0;
};

enum class UpdateOuterResult : uint8_t { None = 0, Update = 1, Reset = 2 };

// Whether a box is super-node traffic: its first package, or the second after an Exchange, is
// one of SnCall to SnPingResp.
bool is_sn_box(const PackageBox& box);

class Interface : public UdpPacketWriter, public std::enable_shared_from_this<Interface> {
  struct Private {};

 public:
  // Binds the socket; the receive thread does not run yet. IPv6: [::] with the endpoint's port,
  // V6ONLY and SO_BROADCAST set, else AlreadyExists "bind port failed". IPv4: the endpoint's
  // address (0.0.0.0 for a SysDefault endpoint), else the system error. The socket is made in
  // `ns` (the stack's).
  static ZarvyResult<std::shared_ptr<Interface>> bind(const Endpoint& local, std::optional<Endpoint> outer,
                                                      std::optional<uint16_t> mapping_port,
                                                      const UdpInterfaceConfig& config,
                                                      const vesk_base::Clock& clock = vesk_base::real_clock(),
                                                      const interface::SocketNamespace& ns =
                                                          interface::SocketNamespace::of_this_thread());
  Interface(Private, int fd, Endpoint local, std::optional<Endpoint> outer, std::optional<uint16_t> mapping_port,
            UdpInterfaceConfig config, const vesk_base::Clock& clock);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Starts the receive thread, once. It ends on a fatal socket error (EBADF, ENOTSOCK), on
  // `stop`, at the first datagram after the receiver is gone, or when the runtime shuts down
  // (the thread posts into its workers): shutdown stops and joins it before the workers go.
  void start(std::weak_ptr<UdpReceiver> receiver);
  // Ends the receive thread and waits for it (unless called on it). Sends keep working.
  void stop();

  Endpoint local() const override;
  std::optional<Endpoint> outer() const;
  std::optional<uint16_t> mapping_port() const { return mapping_port_; }
  const UdpInterfaceConfig& config() const { return config_; }
  // The receive buffer size the system granted (it may halve or cap the request).
  int granted_recv_buffer() const { return granted_recv_buffer_; }
  // The port the socket is bound to (the system's choice for port 0).
  uint16_t bound_port() const { return bound_port_; }
  UpdateOuterResult update_outer(const Endpoint& outer);
  // The clock that names the boxes it sends and paces its logs: its stack's.
  const vesk_base::Clock& clock() const { return clock_; }

  // Encodes the box into this thread's buffer and sends it as one datagram, named by this
  // minute of the interface's clock unless `ctx` names it. On a super-node
  // interface anything but super-node traffic fails UnSupport "interface is only for sn".
  ZarvyResult<size_t> send_box_to(const PackageBoxEncodeContext& ctx, const PackageBox& box,
                                  const Endpoint& to) override;
  // Writes the key's mix hash for this minute, bit 0x80 set, over the first 8 bytes of `data`
  // and sends it. UnSupport on a super-node interface; InvalidParam for fewer than 8 bytes.
  ZarvyResult<size_t> send_raw_data_to(const MixAesKey& key, MutByteSpan data, const Endpoint& to) override;
  // Sends ready bytes as one datagram (or drops them, reporting success, under simulated loss).
  ZarvyResult<size_t> send_buf_to(ByteSpan data, const Endpoint& to);
  // Datagrams to one remote, each whole and in order, as few system calls as the kernel allows;
  // results[i] (as long as `datagrams`) is what send_buf_to gives datagrams[i].
  void send_bufs_to(std::span<const ByteSpan> datagrams, const Endpoint& to, std::span<ZarvyResult<size_t>> results);
  // The batch forms of send_box_to and send_raw_data_to: one result per box or buffer.
  void send_boxes_to(const PackageBoxEncodeContext& ctx, std::span<const PackageBox> boxes, const Endpoint& to,
                     std::span<ZarvyResult<size_t>> results) override;
  void send_raw_datas_to(const MixAesKey& key, std::span<const MutByteSpan> datas, const Endpoint& to,
                         std::span<ZarvyResult<size_t>> results) override;
  // Whether runs of equal datagrams leave as one segmented super-datagram; tests and benchmarks
  // switch it off to compare with plain sendmmsg.
  bool segmentation_offload() const { return gso_.load(std::memory_order_relaxed); }
  void disable_segmentation_offload() { gso_.store(false, std::memory_order_relaxed); }
  // Whether the kernel may hand over a train of one sender's datagrams in one read.
  bool receive_offload() const { return gro_; }
  // The datagrams dropped so far because the socket's send buffer was full.
  uint64_t full_buffer_drops() const { return full_drops_.load(std::memory_order_relaxed); }

  // "UdpInterface {local:<endpoint>}"
  std::string to_string() const override;

  // The receive path for one datagram, as the receive thread runs it: `data` lies in a buffer
  // the call may decrypt in place; `box` is the thread's reusable box. Exposed for the fuzz
  // target and the benchmarks.
  void on_recv(UdpReceiver& receiver, MutByteSpan data, const Endpoint& from, std::optional<UdpPackageBox>& box);

 private:
  struct Gather;
  struct RawRun;
  void recv_loop(std::weak_ptr<UdpReceiver> receiver);
  // Hands on the raw datagrams gathered from one read and empties `run`.
  void on_raw_run(UdpReceiver& receiver, RawRun& run, const Endpoint& from, std::optional<UdpPackageBox>& box);
  void log_truncated(const Endpoint& from, size_t len);
  // Whether simulated loss drops the datagram (it traces the send either way).
  bool sim_lost(ByteSpan data, const Endpoint& to) const;
  // Takes the datagram into `g` unless simulated loss drops it; false when `g` is full after.
  bool gather(Gather& g, ByteSpan data, size_t slot, const Endpoint& to, std::span<ZarvyResult<size_t>> results);
  // Counts and logs (a line a second at most) datagrams the full send buffer refused.
  void dropped_full(size_t datagrams, const Endpoint& to);
  // Sends what `g` holds and empties it.
  void send_gathered(Gather& g, const Endpoint& to, std::span<ZarvyResult<size_t>> results);
  // Starts the receive thread; under thread_mutex_.
  void start_thread(std::weak_ptr<UdpReceiver> receiver);

  const int fd_;
  const Endpoint local_;
  mutable std::shared_mutex outer_mutex_;
  std::optional<Endpoint> outer_;
  const std::optional<uint16_t> mapping_port_;
  const UdpInterfaceConfig config_;
  const vesk_base::Clock& clock_;
  int granted_recv_buffer_ = 0;
  uint16_t bound_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> gso_{false};
  std::atomic<uint64_t> full_drops_{0};
  bool gro_ = false;  // set at bind, before the receive thread starts
  std::mutex thread_mutex_;  // a join at a time
  std::thread thread_;
  std::unique_ptr<vesk_runtime::ShutdownCloser> closer_;  // set by start
  interface_internal::LogLimiter decode_log_;
  interface_internal::LogLimiter recv_error_log_;
  interface_internal::LogLimiter full_log_;
};

// Encodes the box once and sends the same bytes through every pair whose interface has the
// remote's IP version, calling `on_sent` after each send. The count of sends tried. Named as
// `send_box_to` names it, by the first interface's clock.
ZarvyResult<size_t> send_box_mult(
    const PackageBoxEncodeContext& ctx, const PackageBox& box,
    const std::vector<std::pair<std::shared_ptr<Interface>, Endpoint>>& to,
    const std::function<void(const Interface&, const Endpoint&, const ZarvyResult<size_t>&)>& on_sent = {});

}  // namespace vesk_wuq::udp

template <>
struct fmt::formatter<vesk_wuq::udp::Interface> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_wuq::udp::Interface& i, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(i.to_string(), ctx);
  }
};
