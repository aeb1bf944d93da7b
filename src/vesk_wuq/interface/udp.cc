#include "vesk_wuq/interface/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/random.h"
#include "vesk_base/crypto/thread_state.h"
#include "vesk_runtime/runtime.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vesk_wuq::udp {

namespace {

constexpr const char* kTarget = "vesk_wuq::interface::udp";

// Messages per sendmmsg.
constexpr size_t kBatch = 64;
// What the kernel segments at most: 64 segments (older kernels' bound) of one UDP datagram's
// payload, 65,507 bytes over IPv4 (more over IPv6).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSuperDatagram = 65507;
// The largest segment offered for offload: one datagram under a 1,500-byte path over IPv4 and
// IPv6. A bigger datagram is fragmented by IP anyway, which the kernel refuses to combine with
// segmentation.
constexpr size_t kMaxSegmentV4 = 1472;
constexpr size_t kMaxSegmentV6 = 1452;
// Room for the boxes of one batch: a full batch of datagrams under the path's size, and the
// room one more box may take while encoding.
constexpr size_t kBoxBatchBytes = kBatch * kMaxSegmentV4 + kUdpBufferSize;
// What one read may bring with receive offload: a train of datagrams of one sender coalesced by
// the kernel, at most one IP packet's worth.
constexpr size_t kTrainBufferLen = 65536;

using protocol::PackageCmdCode;

bool is_sn_code(PackageCmdCode c) { return c >= PackageCmdCode::SnCall && c <= PackageCmdCode::SnPingResp; }

std::string box_debug(const PackageBox& box) {
  std::string s = "PackageBox{remote:" + box.remote.to_string() + ", key:" + box.key.to_string() + ", packages:[";
  for (size_t i = 0; i < box.packages.size(); ++i) {
    if (i) s += ", ";
    s += box.packages[i].to_string();
  }
  return s + "]}";
}

// The box crypto buffer of the calling thread. Encoding calls out to nothing, so one borrow at
// a time is guaranteed by construction.
MutByteSpan box_crypto_buffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kUdpBufferSize]());
  return MutByteSpan(buf.get(), kUdpBufferSize);
}

// A fast per-thread byte source for simulated loss; not for anything secret.
uint8_t loss_byte() {
  thread_local uint64_t state = [] {
    uint64_t s = 0;
    vesk_base::fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&s), sizeof(s)));
    return s | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint8_t>(state >> 56);
}

bool fatal_recv_error(int err) { return err == EBADF || err == ENOTSOCK; }

// The box named by the sender's minute now, unless the caller named it.
PackageBoxEncodeContext named_now(const PackageBoxEncodeContext& ctx, const vesk_base::Clock& clock) {
  PackageBoxEncodeContext named = ctx;
  if (!named.minute) named.minute = protocol::unix_minute(clock);
  return named;
}

// Encodes the box into `buf` (this thread's crypto buffer unless given): the datagram's bytes.
// `what` names the sender in the failure line.
ZarvyResult<ByteSpan> encode_to_buffer(const PackageBoxEncodeContext& ctx, const PackageBox& box,
                                       std::string_view what, MutByteSpan buf = box_crypto_buffer()) {
  auto rest = protocol::encode_udp_box(box, buf, ctx);
  if (!rest) {
    VESK_LOG_ERROR(kTarget, "{} encode failed, package_box: {}, e:{}", what, box_debug(box), rest.error().to_string());
    return rest.error();
  }
  return ByteSpan(buf.first(buf.size() - rest->size()));
}

// The mix hash, bit 0x80 set, over the first 8 bytes of raw data.
void write_raw_header(MutByteSpan data, const KeyMixHash& h) {
  std::memcpy(data.data(), h.data(), KeyMixHash::kLen);
  data[0] |= 0x80;
}

// The ends of the receive threads, ordered before the process's exit: a thread frees its
// OpenSSL state as it ends, and OpenSSL frees its locks at exit. At exit every receive thread
// still running is stopped and joined first (an interface a program never stopped, a test's
// stack left open), then the exit waits (a moment at most) for threads still inside that
// clean-up; one that comes later leaves its state to OpenSSL's own thread-exit.
class ThreadEnds {
 public:
  void started(std::weak_ptr<Interface> i) {
    std::lock_guard l(mutex_);
    if (live_.size() >= prune_at_) {
      std::erase_if(live_, [](const std::weak_ptr<Interface>& w) { return w.expired(); });
      prune_at_ = std::max<size_t>(16, 2 * live_.size());
    }
    live_.push_back(std::move(i));
  }
  bool enter() {
    std::lock_guard l(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard l(mutex_);
    --inside_;
    done_.notify_all();
  }
  void stop_all_and_wait() {
    std::vector<std::weak_ptr<Interface>> live;
    {
      std::lock_guard l(mutex_);
      live.swap(live_);
    }
    for (const auto& w : live) {
      if (auto i = w.lock()) i->stop();
    }
    std::unique_lock l(mutex_);
    closed_ = true;
    done_.wait_for(l, std::chrono::seconds(2), [&] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::weak_ptr<Interface>> live_;
  size_t prune_at_ = 16;
  size_t inside_ = 0;
  bool closed_ = false;
};

// Made before the first receive thread starts and never freed (a thread may end during the
// exit); its exit-time stop and wait run before OpenSSL's, which was set up earlier.
ThreadEnds& thread_ends() {
  static ThreadEnds* const ends = new ThreadEnds;
  struct AtExit {
    ~AtExit() { ends->stop_all_and_wait(); }
  };
  static AtExit at_exit;
  return *ends;
}

// The interface whose receive thread this is, on a receive thread.
thread_local const Interface* t_receiving_for = nullptr;

bool refused_offload(int err) { return err == EINVAL || err == EIO || err == ENOPROTOOPT; }

// Sends never wait: a socket whose send buffer is full (a slow link's queue backing up) says so
// at once instead of holding the calling worker.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// The datagrams of one batch waiting to leave: the iovecs point at the callers' bytes, `slot`
// names each one's result. Per thread, so a send allocates nothing once the thread has sent.
struct Interface::Gather {
  size_t count = 0;
  std::array<iovec, kBatch> iov;
  std::array<size_t, kBatch> slot;
  std::array<mmsghdr, kBatch> msgs;
  std::array<uint16_t, kBatch> first;
  std::array<uint16_t, kBatch> segments;
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, kBatch> control;
};

// Raw datagrams of one coalesced read that share a key name, whole (header included), in order.
struct Interface::RawRun {
  static constexpr size_t kMax = 64;
  std::array<MutByteSpan, kMax> datagrams;
  size_t count = 0;
};

bool is_sn_box(const PackageBox& box) {
  const protocol::DynamicPackage* p = routing_package(box);
  return p && is_sn_code(p->cmd_code());
}

ZarvyResult<std::shared_ptr<Interface>> Interface::bind(const Endpoint& local, std::optional<Endpoint> outer,
                                                        std::optional<uint16_t> mapping_port,
                                                        const UdpInterfaceConfig& config,
                                                        const vesk_base::Clock& clock,
                                                        const interface::SocketNamespace& ns) {
  const bool v6 = local.addr().is_ipv6();
  // Blocking, for the receive thread's reads; every send says itself that it does not wait.
  VESK_TRY(vesk_base::UniqueFd made, ns.socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM));
  const int fd = made.release();
  const int one = 1;
  const int rcvbuf = static_cast<int>(std::min<uint64_t>(config.recv_buffer, INT_MAX));
  // Failing options are not fatal: the socket still works, with the system's defaults.
  if (v6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));

  vesk_base::SocketAddr bind_addr = local.addr();
  if (v6) {
    // Every local IPv6 address of the port: the endpoint's own address is not used.
    bind_addr = vesk_base::SocketAddr(vesk_base::IpAddr::v6({}), local.addr().port());
  } else if (local.is_sys_default()) {
    bind_addr = vesk_base::SocketAddr(vesk_base::IpAddr::v4({0, 0, 0, 0}), local.addr().port());
  }
  sockaddr_storage ss;
  socklen_t len = interface_internal::to_sockaddr(bind_addr, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    if (v6) return ZarvyError(ZarvyErrorCode::AlreadyExists, "bind port failed");
    return vesk_base::error_from_errno(err, "bind " + bind_addr.to_string());
  }
  auto iface = std::make_shared<Interface>(Private{}, fd, local, std::move(outer), mapping_port, config, clock);
  int granted = 0;
  socklen_t glen = sizeof(granted);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &glen) == 0) iface->granted_recv_buffer_ = granted;
  sockaddr_storage bound;
  socklen_t blen = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    iface->bound_port_ = interface_internal::from_sockaddr(bound).port();
  }
  // A kernel that knows UDP segmentation answers for the option; the first send it refuses
  // switches it off for good.
  int gso_size = 0;
  socklen_t gso_len = sizeof(gso_size);
  iface->gso_.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &gso_size, &gso_len) == 0);
  // With receive offload the kernel may hand over a train of equal datagrams from one sender in
  // one read (as loopback delivers an offloaded send, or a coalescing network card); the
  // receive loop cuts it into its datagrams again.
  iface->gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  // The system caps the request at its rmem_max: say what was granted, so a loss under load
  // can be told from a small buffer.
  VESK_LOG_INFO(kTarget, "{} recv buffer requested {} bytes, granted {}", *iface, rcvbuf, iface->granted_recv_buffer_);
  return iface;
}

Interface::Interface(Private, int fd, Endpoint local, std::optional<Endpoint> outer,
                     std::optional<uint16_t> mapping_port, UdpInterfaceConfig config, const vesk_base::Clock& clock)
    : fd_(fd),
      local_(std::move(local)),
      outer_(std::move(outer)),
      mapping_port_(mapping_port),
      config_(config),
      clock_(clock) {}

Interface::~Interface() {
  stopping_.store(true);
  closer_.reset();
  // No lock: whoever could stop the interface holds it, so nobody else does now.
  if (thread_.joinable()) {
    // The receive thread itself may drop the last handle.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      (void)::shutdown(fd_, SHUT_RD);
      thread_.join();
    }
  }
  ::close(fd_);
}

std::string Interface::to_string() const { return "UdpInterface {local:" + local_.to_string() + "}"; }

Endpoint Interface::local() const { return local_; }

std::optional<Endpoint> Interface::outer() const {
  std::shared_lock lock(outer_mutex_);
  return outer_;
}

UpdateOuterResult Interface::update_outer(const Endpoint& outer) {
  std::unique_lock lock(outer_mutex_);
  if (!outer_) {
    VESK_LOG_INFO(kTarget, "{} update outer to {}", *this, outer);
    outer_ = outer;
    return UpdateOuterResult::Update;
  }
  if (*outer_ == outer) {
    VESK_LOG_TRACE(kTarget, "{} ignore update outer to {}", *this, outer);
    return UpdateOuterResult::None;
  }
  VESK_LOG_INFO(kTarget, "{} reset outer to {}", *this, outer);
  outer_ = outer;
  return UpdateOuterResult::Reset;
}

void Interface::start(std::weak_ptr<UdpReceiver> receiver) {
  {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable() || stopping_.load()) return;
    start_thread(std::move(receiver));
  }
  // Outside the lock: registered during a shutdown, the closer runs at once, and stop takes it.
  std::weak_ptr<Interface> weak = weak_from_this();
  closer_ = std::make_unique<vesk_runtime::ShutdownCloser>(vesk_runtime::close_before_shutdown([weak] {
    if (auto me = weak.lock()) me->stop();
  }));
}

void Interface::start_thread(std::weak_ptr<UdpReceiver> receiver) {
  // The thread holds a handle, as the interface is the thread's whole world; it drops it when
  // its loop ends.
  auto self = shared_from_this();
  (void)thread_ends();
  thread_ = std::thread([self, receiver = std::move(receiver)]() mutable {
    Interface& me = *self;
    t_receiving_for = &me;
    me.recv_loop(std::move(receiver));
    // The loop opened boxes: their per-thread state goes before the thread does.
    if (thread_ends().enter()) {
      vesk_base::release_crypto_thread_state();
      thread_ends().leave();
    }
    self.reset();
  });
  thread_ends().started(weak_from_this());
}

void Interface::stop() {
  stopping_.store(true);
  // Wakes a blocked receive (it returns 0); sends are unaffected.
  (void)::shutdown(fd_, SHUT_RD);
  // On the thread itself (what it calls may drop the interface's owner) there is nothing to
  // wait for, and another stop may be joining it under the lock.
  if (t_receiving_for == this) return;
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

namespace {

// The key a raw datagram is under: its raw bit set and its first 8 bytes, that bit cleared,
// naming a key the store holds (which keeps the key alive).
std::optional<FoundKey> raw_key(const Keystore& keystore, ByteSpan datagram) {
  if (datagram.size() < KeyMixHash::kLen || !(datagram[0] & 0x80)) return std::nullopt;
  std::array<uint8_t, KeyMixHash::kLen> h;
  std::memcpy(h.data(), datagram.data(), h.size());
  h[0] &= 0x7F;
  return keystore.get_key_by_mix_hash(KeyMixHash(h), true, true);
}

// The segment size of a coalesced train, from its control message; 0 for a single datagram.
size_t train_segment(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace

void Interface::recv_loop(std::weak_ptr<UdpReceiver> weak) {
  VESK_LOG_INFO(kTarget, "{} start on thread {}", *this,
                static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  const size_t buffer_len = gro_ ? kTrainBufferLen : kUdpBufferSize;
  std::unique_ptr<uint8_t[]> storage(new uint8_t[buffer_len]());
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(int))> control;
  std::optional<UdpPackageBox> box;
  RawRun run;
  while (!stopping_.load(std::memory_order_relaxed)) {
    sockaddr_storage ss;
    iovec iov{storage.get(), buffer_len};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    // MSG_TRUNC: the result is the datagram's real length, so a cut one can be told.
    ssize_t n = ::recvmsg(fd_, &msg, MSG_TRUNC);
    if (stopping_.load(std::memory_order_relaxed)) break;
    if (n < 0) {
      int err = errno;
      if (fatal_recv_error(err)) {
        VESK_LOG_INFO(kTarget, "{} socket recv failed for {}, break recv loop", *this,
                      vesk_base::error_from_errno(err).to_string());
        break;
      }
      // EINTR, ENOBUFS, ENOMEM, ECONNREFUSED (an ICMP error for an earlier send), ...: the
      // socket still works.
      uint64_t held = 0;
      if (recv_error_log_.allow(clock_.now(), held)) {
        VESK_LOG_INFO(kTarget, "{} socket recv failed for {}, ingore this error ({} more not logged)", *this,
                      vesk_base::error_from_errno(err).to_string(), held);
      }
      continue;
    }
    std::shared_ptr<UdpReceiver> receiver = weak.lock();
    if (!receiver) break;  // the stack is gone
    Endpoint from(vesk_base::Protocol::Udp, interface_internal::from_sockaddr(ss));
    const size_t got = static_cast<size_t>(n);
    // Each datagram of a train is judged alone, as it would be had it come alone.
    const size_t segment = std::min(gro_ ? train_segment(msg) : 0, got);
    const size_t step = segment ? segment : got;
    if (got > buffer_len) {
      // Cut by the buffer: its datagrams cannot be told apart.
      log_truncated(from, got);
      continue;
    }
    for (size_t at = 0; at < got; at += step) {
      const size_t len = std::min(step, got - at);
      if (len > kUdpBufferSize) {
        log_truncated(from, len);
        continue;
      }
      VESK_LOG_TRACE(kTarget, "{} recv {} bytes from {}", *this, len, from);
      const MutByteSpan datagram(storage.get() + at, len);
      // Raw datagrams of a train under one key go on together: one key look-up, one tunnel
      // look-up for them all.
      if (segment && len >= KeyMixHash::kLen && (datagram[0] & 0x80)) {
        if (run.count == RawRun::kMax ||
            (run.count && std::memcmp(run.datagrams[0].data(), datagram.data(), KeyMixHash::kLen) != 0)) {
          on_raw_run(*receiver, run, from, box);
        }
        run.datagrams[run.count++] = datagram;
        continue;
      }
      on_raw_run(*receiver, run, from, box);
      on_recv(*receiver, datagram, from, box);
    }
    on_raw_run(*receiver, run, from, box);
  }
}

void Interface::on_raw_run(UdpReceiver& receiver, RawRun& run, const Endpoint& from,
                           std::optional<UdpPackageBox>& box) {
  const size_t n = std::exchange(run.count, 0);
  if (n == 0) return;
  const std::optional<FoundKey> found = n > 1 ? raw_key(receiver.keystore(), run.datagrams[0]) : std::nullopt;
  if (!found) {
    // Each as it would be taken alone: under a key not held it may still be a box.
    for (size_t i = 0; i < n; ++i) on_recv(receiver, run.datagrams[i], from, box);
    return;
  }
  if (config_.sn_only) return;
  std::array<ByteSpan, RawRun::kMax> payloads;
  for (size_t i = 0; i < n; ++i) payloads[i] = run.datagrams[i].subspan(KeyMixHash::kLen);
  UdpRawDataContext ctx{shared_from_this(), found->peerid, found->key, from};
  receiver.on_udp_raw_run(std::span<const ByteSpan>(payloads.data(), n), ctx);
}

void Interface::log_truncated(const Endpoint& from, size_t len) {
  uint64_t held = 0;
  if (decode_log_.allow(clock_.now(), held)) {
    VESK_LOG_WARN(kTarget, "{} drop truncated datagram, from={}, len={} ({} more not logged)", *this, from, len,
                  held);
  }
}

void Interface::on_recv(UdpReceiver& receiver, MutByteSpan data, const Endpoint& from,
                        std::optional<UdpPackageBox>& box) {
  if (data.empty()) return;
  const Keystore& keystore = receiver.keystore();
  if (auto found = raw_key(keystore, data)) {
    if (config_.sn_only) return;
    UdpRawDataContext ctx{shared_from_this(), found->peerid, found->key, from};
    (void)receiver.on_udp_raw_data(data.subspan(KeyMixHash::kLen), ctx);
    return;
  }
  protocol::PackageBoxDecodeContext dctx{keystore, true, data, &from.addr().ip()};
  ZarvyResult<void> r;
  if (box) {
    // The thread's box keeps its storage from datagram to datagram.
    r = protocol::decode_udp_box_into(data, dctx, box->box);
  } else if (auto first = protocol::decode_udp_box(data, dctx)) {
    box.emplace(UdpPackageBox{std::move(*first), nullptr, from});
  } else {
    r = first.error();
  }
  if (!r) {
    box.reset();  // unspecified after a failure
    // Anyone can send garbage: one line per second at most.
    uint64_t held = 0;
    if (decode_log_.allow(clock_.now(), held)) {
      VESK_LOG_ERROR(kTarget, "{} decode failed, from={}, len={}, e={} ({} more not logged)", *this, from,
                     data.size(), r.error().to_string(), held);
    }
    return;
  }
  if (config_.sn_only && !is_sn_box(box->box)) return;
  box->interface = shared_from_this();
  box->from = from;
  if (box->box.has_exchange()) {
    receiver.on_udp_exchange_box(std::move(*box));
    box.reset();
    return;
  }
  (void)receiver.on_udp_package_box(*box);
  box->interface.reset();
}

ZarvyResult<size_t> Interface::send_box_to(const PackageBoxEncodeContext& ctx, const PackageBox& box,
                                           const Endpoint& to) {
  if (config_.sn_only && !is_sn_box(box)) return ZarvyError(ZarvyErrorCode::UnSupport, "interface is only for sn");
  VESK_TRY(ByteSpan bytes, encode_to_buffer(named_now(ctx, clock_), box, "send_box_to"));
  return send_buf_to(bytes, to);
}

ZarvyResult<size_t> Interface::send_raw_data_to(const MixAesKey& key, MutByteSpan data, const Endpoint& to) {
  if (config_.sn_only) return ZarvyError(ZarvyErrorCode::UnSupport, "interface is only for sn");
  if (data.size() < KeyMixHash::kLen) return ZarvyError(ZarvyErrorCode::InvalidParam, "raw data without header room");
  write_raw_header(data, key.mix_key.mix_hash(protocol::unix_minute(clock_)));
  return send_buf_to(data, to);
}

bool Interface::sim_lost(ByteSpan data, const Endpoint& to) const {
  VESK_LOG_TRACE(kTarget, "{} send {} bytes to {}", *this, data.size(), to);
  if (config_.sim_loss_rate != 0 && config_.sim_loss_rate > loss_byte()) {
    VESK_LOG_TRACE(kTarget, "{} sim loss", *this);
    return true;
  }
  return false;
}

void Interface::dropped_full(size_t datagrams, const Endpoint& to) {
  full_drops_.fetch_add(datagrams, std::memory_order_relaxed);
  uint64_t held = 0;
  if (full_log_.allow(clock_.now(), held)) {
    VESK_LOG_INFO(kTarget, "{} send buffer full, dropped {} datagrams to {} ({} more not logged)", *this, datagrams,
                  to, held);
  }
}

ZarvyResult<size_t> Interface::send_buf_to(ByteSpan data, const Endpoint& to) {
  if (sim_lost(data, to)) return data.size();
  sockaddr_storage ss;
  socklen_t len = interface_internal::to_sockaddr(to.addr(), ss);
  ssize_t n = ::sendto(fd_, data.data(), data.size(), kSendFlags, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0 && would_block(errno)) {
    dropped_full(1, to);
    return data.size();
  }
  if (n < 0) return vesk_base::error_from_errno(errno, "sendto " + to.to_string());
  return static_cast<size_t>(n);
}

bool Interface::gather(Gather& g, ByteSpan data, size_t slot, const Endpoint& to,
                       std::span<ZarvyResult<size_t>> results) {
  if (sim_lost(data, to)) {
    results[slot] = data.size();
    return true;
  }
  g.iov[g.count] = iovec{const_cast<uint8_t*>(data.data()), data.size()};
  g.slot[g.count] = slot;
  return ++g.count < kBatch;
}

void Interface::send_gathered(Gather& g, const Endpoint& to, std::span<ZarvyResult<size_t>> results) {
  if (g.count == 0) return;
  sockaddr_storage ss;
  socklen_t len = interface_internal::to_sockaddr(to.addr(), ss);
  const bool gso = gso_.load(std::memory_order_relaxed);
  const size_t max_segment = to.addr().is_ipv6() ? kMaxSegmentV6 : kMaxSegmentV4;
  // Messages: a run of equal sizes (its last may be shorter) becomes one offloaded message.
  size_t nmsg = 0;
  for (size_t k = 0; k < g.count;) {
    const size_t seg = g.iov[k].iov_len;
    size_t n = 1;
    if (gso && seg > 0 && seg <= max_segment) {
      size_t total = seg;
      while (k + n < g.count && n < kMaxSegments) {
        const size_t next = g.iov[k + n].iov_len;
        if (next == 0 || next > seg || total + next > kMaxSuperDatagram) break;
        total += next;
        ++n;
        if (next < seg) break;
      }
    }
    mmsghdr& m = g.msgs[nmsg];
    m = mmsghdr{};
    m.msg_hdr.msg_name = &ss;
    m.msg_hdr.msg_namelen = len;
    m.msg_hdr.msg_iov = &g.iov[k];
    m.msg_hdr.msg_iovlen = n;
    if (n > 1) {
      m.msg_hdr.msg_control = g.control[nmsg].data();
      m.msg_hdr.msg_controllen = g.control[nmsg].size();
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto size = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &size, sizeof(size));
    }
    g.first[nmsg] = static_cast<uint16_t>(k);
    g.segments[nmsg] = static_cast<uint16_t>(n);
    ++nmsg;
    k += n;
  }
  auto fail = [&](size_t i, int err) {
    results[g.slot[i]] = vesk_base::error_from_errno(err, "sendto " + to.to_string());
  };
  // One system call for the batch; after a partial send the rest goes again, and a message the
  // kernel refuses takes its error and the ones after it go on.
  size_t m = 0;
  while (m < nmsg) {
    const int r = ::sendmmsg(fd_, &g.msgs[m], static_cast<unsigned>(nmsg - m), kSendFlags);
    if (r > 0) {
      for (size_t j = m; j < m + static_cast<size_t>(r); ++j) {
        if (g.segments[j] == 1) {
          results[g.slot[g.first[j]]] = static_cast<size_t>(g.msgs[j].msg_len);
        } else {
          for (size_t i = g.first[j]; i < g.first[j] + g.segments[j]; ++i) results[g.slot[i]] = g.iov[i].iov_len;
        }
      }
      m += static_cast<size_t>(r);
      continue;
    }
    const int err = r == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (would_block(err)) {
      // The rest is lost as a full queue loses it: each reported sent, as the kernel reports a
      // datagram its queue drops, and the senders' resends and congestion control take it as
      // loss.
      const size_t first = g.first[m];
      for (size_t i = first; i < g.count; ++i) results[g.slot[i]] = g.iov[i].iov_len;
      dropped_full(g.count - first, to);
      break;
    }
    const size_t first = g.first[m];
    const size_t segments = g.segments[m];
    if (segments > 1 && refused_offload(err)) {
      // Refused as a super-datagram: the run goes one by one. When the first of it leaves so,
      // the refusal was the offload's, and it stays off.
      for (size_t i = first; i < first + segments; ++i) {
        const ssize_t n = ::sendto(fd_, g.iov[i].iov_base, g.iov[i].iov_len, kSendFlags,
                                   reinterpret_cast<sockaddr*>(&ss), len);
        if (n < 0 && would_block(errno)) {
          results[g.slot[i]] = g.iov[i].iov_len;
          dropped_full(1, to);
          continue;
        }
        if (n < 0) {
          fail(i, errno);
          continue;
        }
        results[g.slot[i]] = static_cast<size_t>(n);
        if (i == first && gso_.exchange(false)) {
          VESK_LOG_INFO(kTarget, "{} segmentation offload refused for {}, send datagrams one by one", *this,
                        vesk_base::error_from_errno(err).to_string());
        }
      }
    } else {
      for (size_t i = first; i < first + segments; ++i) fail(i, err);
    }
    ++m;
  }
  g.count = 0;
}

void Interface::send_bufs_to(std::span<const ByteSpan> datagrams, const Endpoint& to,
                             std::span<ZarvyResult<size_t>> results) {
  thread_local Gather g;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    if (!gather(g, datagrams[i], i, to, results)) send_gathered(g, to, results);
  }
  send_gathered(g, to, results);
}

void Interface::send_raw_datas_to(const MixAesKey& key, std::span<const MutByteSpan> datas, const Endpoint& to,
                                  std::span<ZarvyResult<size_t>> results) {
  if (config_.sn_only) {
    for (auto& r : results.first(datas.size())) r = ZarvyError(ZarvyErrorCode::UnSupport, "interface is only for sn");
    return;
  }
  thread_local Gather g;
  const KeyMixHash h = key.mix_key.mix_hash(protocol::unix_minute(clock_));
  for (size_t i = 0; i < datas.size(); ++i) {
    MutByteSpan data = datas[i];
    if (data.size() < KeyMixHash::kLen) {
      results[i] = ZarvyError(ZarvyErrorCode::InvalidParam, "raw data without header room");
      continue;
    }
    write_raw_header(data, h);
    if (!gather(g, data, i, to, results)) send_gathered(g, to, results);
  }
  send_gathered(g, to, results);
}

void Interface::send_boxes_to(const PackageBoxEncodeContext& ctx, std::span<const PackageBox> boxes,
                              const Endpoint& to, std::span<ZarvyResult<size_t>> results) {
  thread_local Gather g;
  thread_local std::unique_ptr<uint8_t[]> storage(new uint8_t[kBoxBatchBytes]);
  const PackageBoxEncodeContext named = named_now(ctx, clock_);
  size_t used = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (config_.sn_only && !is_sn_box(boxes[i])) {
      results[i] = ZarvyError(ZarvyErrorCode::UnSupport, "interface is only for sn");
      continue;
    }
    if (kBoxBatchBytes - used < kUdpBufferSize) {
      send_gathered(g, to, results);
      used = 0;
    }
    auto bytes = encode_to_buffer(named, boxes[i], "send_box_to", MutByteSpan(storage.get() + used, kUdpBufferSize));
    if (!bytes) {
      results[i] = bytes.error();
      continue;
    }
    used += bytes->size();
    if (!gather(g, *bytes, i, to, results)) {
      send_gathered(g, to, results);
      used = 0;
    }
  }
  send_gathered(g, to, results);
}

ZarvyResult<size_t> send_box_mult(
    const PackageBoxEncodeContext& ctx, const PackageBox& box,
    const std::vector<std::pair<std::shared_ptr<Interface>, Endpoint>>& to,
    const std::function<void(const Interface&, const Endpoint&, const ZarvyResult<size_t>&)>& on_sent) {
  if (to.empty()) return 0;
  VESK_TRY(ByteSpan bytes, encode_to_buffer(named_now(ctx, to.front().first->clock()), box, "send_box_mult"));
  size_t count = 0;
  for (const auto& [iface, remote] : to) {
    if (!iface->local().is_same_ip_version(remote)) continue;
    auto r = iface->send_buf_to(bytes, remote);
    ++count;
    if (on_sent) on_sent(*iface, remote, r);
  }
  return count;
}

}  // namespace vesk_wuq::udp
