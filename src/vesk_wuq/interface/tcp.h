// The TCP listener of one local TCP endpoint and the connections it accepts. An accept loop
// takes connections one by one; each gets a first-box reader that waits at most
// `tcp_accept_timeout` for the connection's first frame, refuses raw data, a box that does not
// open, and an Exchange that is not addressed to us or not signed by the device it names, and
// hands the connection as an AcceptInterface, with its box, to the stack.
//
//   VESK_TRY(auto listener, tcp::Listener::bind(local, std::nullopt, std::nullopt));
//   listener->start(receiver, stack.alarms(), config.tunnel.container.tcp_accept_timeout);
//   ...
//   listener->stop();
//
// Tasks on the runtime's workers: the accept loop is one, and each connection's first box is
// read by a task of its own on the worker the connection is handed to, at most
// `kMaxUnconfirmed` connections waiting for theirs at a time and `kSourceShare` of them from one source address (an IPv6 one counted by
// its /64). A newcomer whose source holds its share takes that source's oldest waiting
// connection; one that finds the whole cap taken, the oldest of the source holding most. A
// connection whose first bytes are in is taken only when none of the candidates is silent. So a
// crowd of silent clients costs bounded resources, and a host that floods cannot keep the
// others out. Accept errors a remote can cause (ECONNABORTED, EPROTO) and running out of
// descriptors (EMFILE, ENFILE) back off 100 ms and the loop goes on. A started listener is held
// by its tasks until stop().
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "vesk_base/base/clock.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/interface/socket_namespace.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/tunnel/tcp_types.h"
#include "vesk_base/base/log_limiter.h"
#include "vesk_wuq/types/source_key.h"
#include "vesk_runtime/runtime.h"

namespace vesk_wuq::interface::tcp {

using vesk_base::Endpoint;

// The size of the buffer a first box is read into: a longer frame closes the connection.
inline constexpr size_t kFirstBoxBuffer = 30720;

class PackageInterface;

// An accepted connection whose first box has been read. Owns the socket until it becomes a
// PackageInterface; otherwise the last handle closes it.
class AcceptInterface final : public vesk_wuq::tcp::AcceptedConnection {
 public:
  AcceptInterface(int fd, Endpoint local, Endpoint remote, DeviceId remote_device_id, MixAesKey key);
  ~AcceptInterface() override;
  AcceptInterface(const AcceptInterface&) = delete;
  AcceptInterface& operator=(const AcceptInterface&) = delete;

  int fd() const { return fd_; }
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  const DeviceId& remote_device_id() const override { return remote_device_id_; }
  const MixAesKey& key() const override { return key_; }
  // "AcceptInterface{local:<ep>,remote:<ep>,remote_device_id:<id>}"
  std::string to_string() const override;

  // Answers the first box: one box of `packages` in the AES-only layout, written whole, waiting
  // on the task's worker (the caller holds the interface until the task ends).
  vesk_runtime::Task<ZarvyResult<void>> confirm_accept_async(std::vector<protocol::DynamicPackage> packages);
  // The confirmed connection, which takes over the socket; null when it was taken already.
  std::shared_ptr<PackageInterface> into_package_interface();
  // The socket, for a stream that takes the connection whole; empty when it was taken already.
  vesk_base::UniqueFd take_socket();

 private:
  int fd_;
  Endpoint local_, remote_;
  DeviceId remote_device_id_;
  MixAesKey key_;
};

// What a listener hands accepted connections to: the stack.
class TcpReceiver {
 public:
  virtual ~TcpReceiver() = default;
  virtual const Keystore& keystore() const = 0;
  virtual const DeviceId& local_id() const = 0;
  // A connection with its first box, checked; its result is not used by the listener.
  virtual ZarvyResult<void> on_tcp_interface(std::shared_ptr<AcceptInterface> interface,
                                             protocol::PackageBox first_box) = 0;
};

// Opens the first frame of an accepted connection (a box in the UDP layout, decrypted in place
// in `body`) and checks it: at least one package, and a leading Exchange signed by the device
// it names, addressed to us, from the box's sender ("sign-verify failed" otherwise).
// `source`, the peer's address, is what the key store's budget of private-key work counts by.
ZarvyResult<protocol::PackageBox> open_first_box(MutByteSpan body, const TcpReceiver& receiver,
                                                 const vesk_base::IpAddr* source = nullptr);

class Listener : public std::enable_shared_from_this<Listener> {
  struct Private {};

 public:
  static constexpr size_t kMaxUnconfirmed = 64;
  // A quarter of the cap: at the cap, at least four sources hold a share each.
  static constexpr size_t kSourceShare = 16;
  static constexpr int kBacklog = 128;

  // IPv6: [::] with the endpoint's port and V6ONLY, else AlreadyExists "bind port failed".
  // IPv4: SO_REUSEADDR, the endpoint's address (0.0.0.0 for a SysDefault one), else the
  // system's error. The socket is made in `ns` (the stack's).
  static ZarvyResult<std::shared_ptr<Listener>> bind(
      const Endpoint& local, std::optional<Endpoint> outer, std::optional<uint16_t> mapping_port,
      const interface::SocketNamespace& ns = interface::SocketNamespace::of_this_thread());
  Listener(Private, int fd, Endpoint local, std::optional<Endpoint> outer, std::optional<uint16_t> mapping_port);
  ~Listener();

  Endpoint local() const;
  std::optional<Endpoint> outer() const;
  std::optional<uint16_t> mapping_port() const { return mapping_port_; }
  uint16_t bound_port() const { return bound_port_; }
  // True when the stored outer endpoint changed.
  bool update_outer(const Endpoint& outer);
  // "TcpListener {local:<ep>}"
  std::string to_string() const;

  // Starts the accept loop; first boxes are awaited at most `accept_timeout` on `alarms`' time
  // (the stack's), which outlive the listener's tasks.
  void start(std::weak_ptr<TcpReceiver> receiver, vesk_base::AlarmFactory& alarms, Duration accept_timeout);
  // Ends the accept loop and, off the workers, waits for it and for the first-box readers.
  void stop();
  // First-box readers running now.
  size_t unconfirmed() const { return unconfirmed_.load(); }
  // Connections waiting for their first frame now.
  size_t waiting() const;

 private:
  // A connection whose first frame has not arrived yet. Its reader leaves the list before it
  // closes the socket, so a descriptor in the list is always the connection's own.
  struct Waiting {
    int fd;
    SourceKey source;
    uint64_t seq;  // accept order
    bool spoke = false;  // its first bytes came in
  };

  static vesk_runtime::Task<void> accept_loop(std::shared_ptr<Listener> self, std::weak_ptr<TcpReceiver> receiver,
                                              vesk_base::AlarmFactory& alarms, Duration accept_timeout);
  static vesk_runtime::Task<void> first_box(std::shared_ptr<Listener> self, boost::asio::ip::tcp::socket socket,
                                            uint64_t seq, std::weak_ptr<TcpReceiver> receiver,
                                            vesk_base::AlarmFactory& alarms, Duration accept_timeout);
  void reader_done();
  void accept_done();
  // Lists the connection, first making room: the connection taken, if any, is shut down.
  void enter_waiting(int fd, const vesk_base::IpAddr& source, uint64_t seq);
  // Its first bytes came in: it is not taken for a newer one while others are silent.
  void mark_spoke(uint64_t seq);
  // False when the connection was taken for a newer one.
  bool leave_waiting(uint64_t seq);

  const int fd_;
  const Endpoint local_;
  mutable std::shared_mutex outer_mutex_;
  std::optional<Endpoint> outer_;
  const std::optional<uint16_t> mapping_port_;
  uint16_t bound_port_ = 0;
  std::atomic<bool> stopping_{false};
  bool started_ = false;  // under readers_mutex_
  bool accepting_ = false;  // under readers_mutex_
  std::atomic<size_t> unconfirmed_{0};
  std::mutex readers_mutex_;
  std::condition_variable readers_done_;
  mutable std::mutex waiting_mutex_;
  std::vector<Waiting> waiting_;  // accept order, at most kMaxUnconfirmed
  // Any host can make these lines: a line a second each.
  vesk_base::LogLimiter taken_log_;
  vesk_base::LogLimiter fail_log_;
  vesk_base::LogLimiter raw_log_;
};

}  // namespace vesk_wuq::interface::tcp

namespace vesk_wuq::interface_internal {
// One whole frame: its kind and body.
struct Frame {
  bool raw;
  MutByteSpan body;
};
// Reads one whole frame from `socket` into `buf` within `timeout` on `alarms`' time, waiting on
// the task's worker. Fails with Timeout "first box not read in time", the socket's error, the end
// of the stream, or OutOfLimit for a frame longer than `buf` (before its body is read).
vesk_runtime::Task<ZarvyResult<Frame>> read_frame_async(boost::asio::ip::tcp::socket& socket, MutByteSpan buf,
                                                        vesk_base::AlarmFactory& alarms, Duration timeout);

// Frames read ahead from one socket: each receive takes what the socket holds, up to the
// buffer, so a stream of small frames (named-data pieces) costs a read per buffer instead of
// two per frame. One reader at a time; the buffer is made at the first read.
class FrameReader {
 public:
  // Room for the longest frame, header and body, and more for the frames behind it: about 89
  // pieces a read, where 64 KiB took about 20 pieces a read, a hand-over of the connection's
  // worker each.
  static constexpr size_t kCapacity = 128 * 1024;

  // For a reader that waits on its own: the next frame from what is buffered, its body copied
  // into `buf` (nothing while it is not whole; OutOfLimit for a frame longer than `buf`), else
  // read what the socket holds into `room()` and `commit` it. Bytes past the frame stay for the
  // next one.
  ZarvyResult<std::optional<Frame>> next(MutByteSpan buf);
  MutByteSpan room();
  void commit(size_t n) { end_ += n; }
  // The raw frames read ahead and whole, from the front up to the first box frame or cut frame,
  // at most out.size() of them: their bodies stay in the buffer, valid until the next read.
  size_t take_buffered_raw(std::span<ByteSpan> out);

 private:

  Bytes data_;
  size_t start_ = 0;
  size_t end_ = 0;
};
}  // namespace vesk_wuq::interface_internal
