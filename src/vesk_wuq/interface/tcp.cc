#include "vesk_wuq/interface/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/read.hpp>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/thread_state.h"
#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/interface/tcp/async_io.h"
#include "vesk_wuq/interface/tcp/package_box.h"

namespace vesk_wuq::interface_internal {

namespace {
struct FrameHead {
  bool raw;
  size_t len;
};

FrameHead frame_head(const uint8_t* header) {
  const uint16_t h = static_cast<uint16_t>(header[0] << 8 | header[1]);
  const bool raw = h > interface::tcp::kMaxBoxLen;
  return {raw, raw ? h - interface::tcp::kMaxBoxLen : h};
}

ZarvyError read_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return ZarvyError(ZarvyErrorCode::UnexpectedEof, "connection closed before a whole frame");
  return socket_error(ec, "recv");
}

vesk_runtime::Task<ZarvyResult<Frame>> read_frame_now(boost::asio::ip::tcp::socket& socket, MutByteSpan buf) {
  uint8_t header[2];
  auto [ec, n] = co_await boost::asio::async_read(socket, boost::asio::buffer(header, 2), kAsTuple);
  if (ec) co_return read_error(ec);
  const FrameHead head = frame_head(header);
  // Refused before a byte of it is read: a peer cannot write past the buffer.
  if (head.len > buf.size()) co_return ZarvyError(ZarvyErrorCode::OutOfLimit, "buffer not enough");
  auto [ec2, n2] = co_await boost::asio::async_read(socket, boost::asio::buffer(buf.data(), head.len), kAsTuple);
  if (ec2) co_return read_error(ec2);
  co_return Frame{head.raw, buf.first(head.len)};
}

// The runtime's time-out, told as a first box's.
ZarvyResult<Frame> first_box_in_time(ZarvyResult<Frame> r) {
  if (!r && r.error().code() == ZarvyErrorCode::Timeout && r.error().msg() == "future has timed out") {
    return ZarvyError(ZarvyErrorCode::Timeout, "first box not read in time");
  }
  return r;
}
}  // namespace

vesk_runtime::Task<ZarvyResult<Frame>> read_frame_async(boost::asio::ip::tcp::socket& socket, MutByteSpan buf,
                                                        vesk_base::AlarmFactory& alarms, Duration timeout) {
  co_return first_box_in_time(co_await vesk_runtime::timeout(alarms, timeout, read_frame_now(socket, buf)));
}

static_assert(FrameReader::kCapacity >= 2 + interface::tcp::kMaxBoxLen, "the longest frame fits whole");

ZarvyResult<std::optional<Frame>> FrameReader::next(MutByteSpan buf) {
  if (end_ - start_ < 2) return std::optional<Frame>();
  const FrameHead head = frame_head(data_.data() + start_);
  if (head.len > buf.size()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "buffer not enough");
  if (end_ - start_ - 2 < head.len) return std::optional<Frame>();
  std::memcpy(buf.data(), data_.data() + start_ + 2, head.len);
  start_ += 2 + head.len;
  if (start_ == end_) start_ = end_ = 0;
  return std::optional<Frame>(Frame{head.raw, buf.first(head.len)});
}

MutByteSpan FrameReader::room() {
  if (data_.empty()) data_.resize(kCapacity);
  // Moved to the front only when the frame under way would not fit behind it.
  const size_t need = end_ - start_ < 2 ? 2 : 2 + frame_head(data_.data() + start_).len;
  if (data_.size() - start_ < need) {
    std::memmove(data_.data(), data_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return MutByteSpan(data_).subspan(end_);
}

size_t FrameReader::take_buffered_raw(std::span<ByteSpan> out) {
  size_t n = 0;
  while (n < out.size() && end_ - start_ >= 2) {
    const FrameHead head = frame_head(data_.data() + start_);
    if (!head.raw || end_ - start_ - 2 < head.len) break;
    out[n++] = ByteSpan(data_.data() + start_ + 2, head.len);
    start_ += 2 + head.len;
  }
  // Only the marks move back: the bytes stay where the views point until the next read.
  if (start_ == end_) start_ = end_ = 0;
  return n;
}

}  // namespace vesk_wuq::interface_internal

namespace vesk_wuq::interface::tcp {

namespace {
using interface_internal::kAsTuple;
using interface_internal::socket_error;
using interface_internal::throw_if_cancelled;
constexpr const char* kTarget = "vesk_wuq::interface::tcp";

Endpoint endpoint_of(int fd, bool peer) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return Endpoint();
  return Endpoint(vesk_base::Protocol::Tcp, interface_internal::from_sockaddr(ss));
}

bool transient_accept_error(int err) {
  return err == EINTR || err == EAGAIN || err == ETIMEDOUT || err == EEXIST;
}
bool backoff_accept_error(int err) {
  return err == ECONNABORTED || err == EPROTO || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}
}  // namespace

AcceptInterface::AcceptInterface(int fd, Endpoint local, Endpoint remote, DeviceId remote_device_id, MixAesKey key)
    : fd_(fd), local_(local), remote_(remote), remote_device_id_(std::move(remote_device_id)), key_(key) {}

AcceptInterface::~AcceptInterface() {
  if (fd_ >= 0) ::close(fd_);
}

std::string AcceptInterface::to_string() const {
  return "AcceptInterface{local:" + local_.to_string() + ",remote:" + remote_.to_string() +
         ",remote_device_id:" + remote_device_id_.to_string() + "}";
}

ZarvyResult<std::shared_ptr<Listener>> Listener::bind(const Endpoint& local, std::optional<Endpoint> outer,
                                                      std::optional<uint16_t> mapping_port,
                                                      const interface::SocketNamespace& ns) {
  const bool v6 = local.addr().is_ipv6();
  VESK_TRY(vesk_base::UniqueFd made, ns.socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM));
  const int fd = made.release();
  const int one = 1;
  vesk_base::SocketAddr addr = local.addr();
  if (v6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    addr = vesk_base::SocketAddr(vesk_base::IpAddr::v6({}), local.addr().port());
  } else {
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (local.is_sys_default()) addr = vesk_base::SocketAddr(vesk_base::IpAddr::v4({0, 0, 0, 0}), local.addr().port());
  }
  sockaddr_storage ss;
  socklen_t len = interface_internal::to_sockaddr(addr, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    if (v6) return ZarvyError(ZarvyErrorCode::AlreadyExists, "bind port failed");
    return vesk_base::error_from_errno(err, "bind " + addr.to_string());
  }
  auto l = std::make_shared<Listener>(Private{}, fd, local, std::move(outer), mapping_port);
  l->bound_port_ = endpoint_of(fd, false).addr().port();
  return l;
}

Listener::Listener(Private, int fd, Endpoint local, std::optional<Endpoint> outer,
                   std::optional<uint16_t> mapping_port)
    : fd_(fd), local_(std::move(local)), outer_(std::move(outer)), mapping_port_(mapping_port) {}

Listener::~Listener() {
  stop();
  ::close(fd_);
}

Endpoint Listener::local() const { return local_; }

std::optional<Endpoint> Listener::outer() const {
  std::shared_lock lock(outer_mutex_);
  return outer_;
}

std::string Listener::to_string() const { return "TcpListener {local:" + local_.to_string() + "}"; }

bool Listener::update_outer(const Endpoint& outer) {
  std::unique_lock lock(outer_mutex_);
  if (!outer_) {
    VESK_LOG_INFO(kTarget, "{} update outer to {}", to_string(), outer);
  } else if (*outer_ == outer) {
    VESK_LOG_TRACE(kTarget, "{} ignore update outer to {}", to_string(), outer);
    return false;
  } else {
    VESK_LOG_INFO(kTarget, "{} reset outer to {}", to_string(), outer);
  }
  outer_ = outer;
  return true;
}

void Listener::start(std::weak_ptr<TcpReceiver> receiver, vesk_base::AlarmFactory& alarms, Duration accept_timeout) {
  {
    std::lock_guard lock(readers_mutex_);
    if (started_) return;
    started_ = accepting_ = true;
  }
  vesk_runtime::spawn(accept_loop(shared_from_this(), std::move(receiver), alarms, accept_timeout));
}

void Listener::reader_done() {
  std::lock_guard lock(readers_mutex_);
  unconfirmed_.fetch_sub(1);
  readers_done_.notify_all();
}

void Listener::accept_done() {
  std::lock_guard lock(readers_mutex_);
  accepting_ = false;
  readers_done_.notify_all();
}

void Listener::stop() {
  stopping_.store(true);
  (void)::shutdown(fd_, SHUT_RDWR);  // wakes the accept loop's wait
  // A worker must not wait: its own tasks may be the ones to end (and the listener goes only
  // once they have, as they hold it).
  if (vesk_runtime::on_worker_thread()) return;
  // First boxes being read end first.
  std::unique_lock lock(readers_mutex_);
  readers_done_.wait(lock, [&] { return !accepting_ && unconfirmed_.load() == 0; });
}

vesk_runtime::Task<void> Listener::accept_loop(std::shared_ptr<Listener> self, std::weak_ptr<TcpReceiver> receiver,
                                               vesk_base::AlarmFactory& alarms, Duration accept_timeout) {
  struct Done {
    Listener* l;
    ~Done() { l->accept_done(); }
  } done{self.get()};
  const auto ex = co_await boost::asio::this_coro::executor;
  // Waits on the listening socket only: the accept itself is ours (accept4, close-on-exec).
  boost::asio::ip::tcp::socket listening(ex);
  struct Release {
    boost::asio::ip::tcp::socket& s;
    ~Release() {
      boost::system::error_code ec;
      if (s.is_open()) (void)s.release(ec);
    }
  } release{listening};
  {
    boost::system::error_code ec;
    listening.assign(self->local_.addr().is_ipv6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), self->fd_,
                     ec);
    if (ec) {
      VESK_LOG_WARN(kTarget, "tcp-listener accept fatal error({}). will stop.", socket_error(ec, "accept").to_string());
      co_return;
    }
  }
  // Accepts that would block wait on the worker instead.
  (void)::fcntl(self->fd_, F_SETFL, ::fcntl(self->fd_, F_GETFL) | O_NONBLOCK);
  uint64_t seq = 0;
  while (!self->stopping_.load()) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int conn = ::accept4(self->fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (self->stopping_.load()) {
      if (conn >= 0) ::close(conn);
      break;
    }
    if (conn < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        (void)co_await listening.async_wait(boost::asio::ip::tcp::socket::wait_read, kAsTuple);
        co_await throw_if_cancelled();
        continue;
      }
      if (transient_accept_error(err)) continue;
      if (backoff_accept_error(err)) {
        VESK_LOG_WARN(kTarget, "tcp-listener accept error({}), retry in 100 ms",
                      vesk_base::error_from_errno(err).to_string());
        co_await vesk_runtime::sleep(std::chrono::milliseconds(100));
        continue;
      }
      VESK_LOG_WARN(kTarget, "tcp-listener accept fatal error({}). will stop.",
                    vesk_base::error_from_errno(err).to_string());
      break;
    }
    // As on the connecting side: without it the last frames of a burst (a chunk's tail pieces,
    // an answer) waited for the peer's delayed acknowledgement, up to 40 ms.
    const int one = 1;
    (void)::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const uint64_t id = ++seq;
    self->enter_waiting(conn, interface_internal::from_sockaddr(peer).ip(), id);
    self->unconfirmed_.fetch_add(1);
    // The connection's reader runs on the worker the connection goes to.
    const vesk_runtime::Executor to = vesk_runtime::next_executor();
    auto adopted = interface_internal::adopt_socket(to, vesk_base::UniqueFd(conn));
    if (!adopted) {
      // The descriptor is closed already: off the list first, as a reader would.
      (void)self->leave_waiting(id);
      self->reader_done();
      continue;
    }
    vesk_runtime::spawn_on(to, first_box(self, std::move(*adopted), id, receiver, alarms, accept_timeout));
  }
}

size_t Listener::waiting() const {
  std::lock_guard lock(waiting_mutex_);
  return waiting_.size();
}

namespace {
// Whether the peer has sent anything yet: a connection with its first bytes in is likely a
// peer, not one of a crowd of silent ones.
bool has_bytes(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}
}  // namespace

void Listener::enter_waiting(int fd, const vesk_base::IpAddr& source, uint64_t seq) {
  const SourceKey key = source_key(source);
  std::lock_guard lock(waiting_mutex_);
  // The candidates to make room: the source's own connections when it holds its share, else
  // (at the cap) those of the source holding most, ties going to the one waiting longest.
  size_t own = 0;
  for (const Waiting& w : waiting_) own += w.source == key;
  std::optional<SourceKey> from;
  if (own >= kSourceShare) {
    from = key;
  } else if (waiting_.size() >= kMaxUnconfirmed) {
    size_t most = 0;
    for (const Waiting& w : waiting_) {
      size_t n = 0;
      for (const Waiting& o : waiting_) n += o.source == w.source;
      if (n > most) most = n, from = w.source;
    }
  }
  if (from) {
    // The oldest silent one; the oldest of all when every candidate has sent something.
    auto victim = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->source != *from) continue;
      if (victim == waiting_.end()) victim = it;
      if (!it->spoke && !has_bytes(it->fd)) {
        victim = it;
        break;
      }
    }
    // Wakes its reader, which finds the connection gone and closes it.
    ::shutdown(victim->fd, SHUT_RDWR);
    waiting_.erase(victim);
    uint64_t held = 0;
    if (taken_log_.allow(std::chrono::steady_clock::now(), held)) {
      VESK_LOG_WARN(kTarget,
                    "{} unconfirmed connection closed for a newer one from {} (at most {} from one source, {} in "
                    "all; {} more not logged)",
                    to_string(), source.to_string(), kSourceShare, kMaxUnconfirmed, held);
    }
  }
  waiting_.push_back(Waiting{fd, key, seq});
}

void Listener::mark_spoke(uint64_t seq) {
  std::lock_guard lock(waiting_mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.seq == seq; });
  if (it != waiting_.end()) it->spoke = true;
}

bool Listener::leave_waiting(uint64_t seq) {
  std::lock_guard lock(waiting_mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.seq == seq; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  return true;
}

ZarvyResult<protocol::PackageBox> open_first_box(MutByteSpan body, const TcpReceiver& receiver,
                                                 const vesk_base::IpAddr* source) {
  protocol::PackageBoxDecodeContext ctx{receiver.keystore(), true, body, source};
  VESK_TRY(protocol::PackageBox box, protocol::decode_udp_box(body, ctx));
  if (box.packages.empty()) return ZarvyError(ZarvyErrorCode::InvalidData, "no package");
  if (box.has_exchange()) {
    const auto& ex = box.packages.front().as<protocol::Exchange>();
    auto from = ex.from_device_desc.desc_device_id();
    // Signed by the device it names, to us, and that device is the box's sender.
    if (!ex.verify(receiver.local_id()) || !from || *from != box.remote) {
      static vesk_base::LogLimiter verify_log;
      uint64_t held = 0;
      if (verify_log.allow(std::chrono::steady_clock::now(), held)) {
        if (held == 0) {
          VESK_LOG_WARN(kTarget, "tcp exchg verify failed.");
        } else {
          VESK_LOG_WARN(kTarget, "tcp exchg verify failed. ({} more not logged)", held);
        }
      }
      return ZarvyError(ZarvyErrorCode::InvalidData, "sign-verify failed");
    }
  }
  return box;
}

namespace {
// Waits for the connection's first bytes (marking it as having spoken), then reads its frame.
vesk_runtime::Task<ZarvyResult<interface_internal::Frame>> read_first(boost::asio::ip::tcp::socket& socket,
                                                                      MutByteSpan buf, std::function<void()> spoke) {
  // A wait hears of readiness that comes after it: what came while the connection was handed
  // to this worker is asked for first.
  if (!has_bytes(socket.native_handle())) {
    auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_read, kAsTuple);
    if (ec) co_return socket_error(ec, "poll");
  }
  spoke();
  co_return co_await interface_internal::read_frame_now(socket, buf);
}
}  // namespace

vesk_runtime::Task<void> Listener::first_box(std::shared_ptr<Listener> self, boost::asio::ip::tcp::socket socket,
                                             uint64_t seq, std::weak_ptr<TcpReceiver> weak,
                                             vesk_base::AlarmFactory& alarms, Duration accept_timeout) {
  struct Done {
    Listener* l;
    ~Done() { l->reader_done(); }
  } done{self.get()};
  const int fd = socket.native_handle();
  Endpoint remote = endpoint_of(fd, true), local = endpoint_of(fd, false);
  auto fail = [&](const ZarvyError& e) {
    uint64_t held = 0;
    if (self->fail_log_.allow(std::chrono::steady_clock::now(), held)) {
      VESK_LOG_WARN(kTarget,
                    "tcp-listener accept a stream, but the first package read failed. err: {} ({} more not logged)",
                    e.to_string(), held);
    }
    ::shutdown(fd, SHUT_RDWR);
    // The socket closes with this task.
  };
  Bytes buffer(kFirstBoxBuffer, 0);
  // Once its first bytes are in, the connection is no longer a silent one to make room with:
  // without the mark, it looked silent again the moment this reader had taken them.
  Listener* l = self.get();
  ZarvyResult<interface_internal::Frame> frame = interface_internal::first_box_in_time(co_await vesk_runtime::timeout(
      alarms, accept_timeout, read_first(socket, MutByteSpan(buffer), [l, seq] { l->mark_spoke(seq); })));
  // Off the list before the socket can go: the listener shuts down only descriptors on it.
  if (!self->leave_waiting(seq)) co_return fail(ZarvyError(ZarvyErrorCode::Reject, "closed for a newer connection"));
  if (!frame) co_return fail(frame.error());
  if (frame->raw) {
    uint64_t held = 0;
    if (self->raw_log_.allow(std::chrono::steady_clock::now(), held)) {
      VESK_LOG_ERROR(kTarget, "recv first box raw data from {} ({} more not logged)", remote, held);
    }
    co_return fail(ZarvyError(ZarvyErrorCode::InvalidData, "recv first box raw data from " + remote.to_string()));
  }
  auto receiver = weak.lock();
  if (!receiver) co_return fail(ZarvyError(ZarvyErrorCode::ErrorState, "stack closed"));
  auto box = open_first_box(frame->body, *receiver, &remote.addr().ip());
  if (!box) co_return fail(box.error());
  // A verified Exchange introduces its key: later boxes on this connection and elsewhere use it.
  if (box->has_exchange()) receiver->keystore().add_key(box->key, box->remote);
  boost::system::error_code ec;
  auto iface = std::make_shared<AcceptInterface>(socket.release(ec), local, remote, box->remote, box->key);
  (void)receiver->on_tcp_interface(std::move(iface), std::move(*box));
}

}  // namespace vesk_wuq::interface::tcp
