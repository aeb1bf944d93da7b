/*
 * Carries package boxes and raw data over one TCP connection, from its set-up to its long-lived
 * use. The connecting side runs connect_async and then confirm_connect_async, which sends a first
 * box and reads the answer; the accepting side sends its box with confirm_accept_async. Either
 * side then gives its descriptor away through into_package_interface or take_socket, which leaves
 * fd_ at -1. PackageInterface sends without blocking and keeps what the socket refuses in unsent_,
 * for flush_async to write later. Its receive_async and flush_async work only after adopt has put
 * the descriptor on an executor.
 */
#include "vesk_wuq/interface/tcp/connection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/tcp/async_io.h"
#include "vesk_wuq/interface/tcp/package_box.h"

#include <boost/asio/write.hpp>

namespace vesk_wuq::interface::tcp {

namespace {
constexpr const char* kTarget = "vesk_wuq::interface::tcp::connection";
using protocol::DynamicPackage;
using protocol::PackageCmdCode;

ZarvyResult<Endpoint> local_endpoint_of(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return vesk_base::error_from_errno(errno, "getsockname");
  }
  return Endpoint(vesk_base::Protocol::Tcp, interface_internal::from_sockaddr(ss));
}

// The Exchange that must lead a first box under an unconfirmed key, made from its first package.
ZarvyResult<protocol::Exchange> exchange_for(const DynamicPackage& first, const DeviceId& remote, const FoundKey& key,
                                             uint64_t now) {
  const Bytes& enc = key.encrypted.bytes;
  const AesKey& mix = key.key.mix_key;
  // The package's kind picks the conversion, and an Exchange given by the caller is copied as it
  // stands. A kind not listed fails with InvalidInput, so under an unconfirmed key the order of
  // the caller's list matters: only its front package is looked at.
  switch (first.cmd_code()) {
    case PackageCmdCode::Exchange:
      return first.as<protocol::Exchange>();
    case PackageCmdCode::SynTunnel:
      return protocol::Exchange::from(first.as<protocol::SynTunnel>(), enc, mix);
    case PackageCmdCode::SnCall:
      return protocol::Exchange::from(first.as<protocol::SnCall>(), enc, mix);
    case PackageCmdCode::TcpSynConnection:
      return protocol::Exchange::from(first.as<protocol::TcpSynConnection>(), now, enc, mix);
    case PackageCmdCode::TcpAckConnection:
      return protocol::Exchange::from(first.as<protocol::TcpAckConnection>(), remote, now, enc, mix);
    default:
      break;
  }
  return ZarvyError(ZarvyErrorCode::InvalidInput, "exchange cannt merge with first package");
}

// Opens a box frame in place under `key`.
ZarvyResult<Received> open_frame(interface_internal::Frame f, const DeviceId& remote, const MixAesKey& key) {
  // A raw body is handed on as a span, neither decrypted nor copied, so it is valid only as long
  // as the bytes under it are.
  if (f.raw) return Received{ByteSpan(f.body)};
  OtherBoxDecodeContext ctx{remote, key, true, f.body};
  VESK_TRY(protocol::PackageBox box, decode_tcp_later_box(f.body, ctx));
  return Received{std::move(box)};
}

}  // namespace

// ---- Interface ------------------------------------------------------------------------------

Interface::Interface(Private, int fd, Endpoint local, Endpoint remote, vesk_base::Device remote_desc,
                     DeviceId remote_id, MixAesKey key)
    : fd_(fd),
      local_(std::move(local)),
      remote_(std::move(remote)),
      remote_desc_(std::move(remote_desc)),
      remote_id_(std::move(remote_id)),
      key_(key) {}

// After a handover fd_ is -1, and the descriptor belongs to its new owner, who closes it.
Interface::~Interface() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Interface::to_string() const {
  return "TcpInterface{local:" + local_.to_string() + ",remote:" + remote_.to_string() + "}";
}

// Encodes the first box into buf and returns its length; nothing is sent here. The keystore is
// asked, by the key's hash for the current minute, whether the key is confirmed and for its
// encrypted form, while the box itself is made with key_. A key that the keystore does not find is
// an error even though key_ is at hand.
ZarvyResult<size_t> Interface::first_box(const Keystore& keystore, std::vector<DynamicPackage> packages,
                                         MutByteSpan buf) const {
  if (fd_ < 0) return ZarvyError(ZarvyErrorCode::ErrorState, "interface taken");
  if (packages.empty()) return ZarvyError(ZarvyErrorCode::InvalidParam, "no package for the first box");
  auto found = keystore.get_key_by_mix_hash(key_.mix_key.mix_hash(protocol::unix_minute(keystore.clock())), false, false);
  if (!found) return ZarvyError(ZarvyErrorCode::CryptoError, "key not exists");

  protocol::PackageBox box(remote_id_, key_);
  // Given {SynTunnel}, the box becomes {Exchange, SynTunnel}. Given {Exchange, SynTunnel}, the
  // caller's Exchange is copied, signed and pushed, then erased from the list, so the box again
  // holds two packages and not three. Under a confirmed key the list goes in unchanged.
  if (found->encrypted.is_unconfirmed()) {
    VESK_TRY(protocol::Exchange ex, exchange_for(packages.front(), remote_id_, *found,
                                                 vesk_base::system_time_to_zarvy_time(keystore.clock().system_now())));
    VESK_TRY(ex.sign(keystore.signer()));
    box.push(std::move(ex));
    // A caller's own Exchange is the one just signed.
    if (packages.front().cmd_code() == PackageCmdCode::Exchange) packages.erase(packages.begin());
  }
  box.append(std::move(packages));

  protocol::PackageBoxEncodeContext first;
  first.minute = protocol::unix_minute(keystore.clock());
  VESK_TRY(MutByteSpan rest, encode_tcp_box(box, buf, TcpBoxEncodeContext::first_box(first)));
  // The encoder returns the unused tail of buf, so the difference is the box's length: a 2048-byte
  // buffer with 1800 bytes left over holds a box of 248.
  return buf.size() - rest.size();
}

// Passes a failed read through and accepts only a box as the answer. Raw data at this stage is
// InvalidData, as the connection has not been confirmed yet. With both cases gone, alternative 0
// of the value is the one held.
ZarvyResult<protocol::PackageBox> Interface::answer_of(ZarvyResult<Received> got) const {
  if (!got) {
    VESK_LOG_DEBUG(kTarget, "{} recv first box failed for {}", to_string(), got.error().to_string());
    return got.error();
  }
  if (got->is_raw()) {
    std::string text = to_string() + " recv first box raw data";
    VESK_LOG_ERROR(kTarget, "{}", text);
    return ZarvyError(ZarvyErrorCode::InvalidData, text);
  }
  return std::move(std::get<0>(got->value));
}

vesk_runtime::Task<ZarvyResult<protocol::PackageBox>> Interface::confirm_connect_async(
    Keystore keystore, std::vector<DynamicPackage> packages, vesk_base::AlarmFactory& alarms, Duration timeout) {
  VESK_LOG_DEBUG(kTarget, "{} confirm_connect timeout {}ms", to_string(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  Bytes buf(kTcpBufferSize, 0);
  // Encoded before the socket is borrowed, so a taken interface, an empty list or an unknown key
  // is reported without any I/O, and Asio is not handed an fd_ of -1.
  auto len = first_box(keystore, std::move(packages), MutByteSpan(buf));
  if (!len) co_return len.error();
  // The loan ends with this coroutine and fd_ stays with the Interface, so the connection can
  // later be adopted on another executor.
  interface_internal::BorrowedSocket socket(co_await boost::asio::this_coro::executor, fd_);
  if (!socket.get()) co_return *socket.error();
  // async_write completes when the whole box is out or an error stops it, so a short count needs
  // no handling of its own.
  auto [ec, n] = co_await boost::asio::async_write(*socket.get(), boost::asio::buffer(buf.data(), *len),
                                                   interface_internal::kAsTuple);
  if (ec) {
    ZarvyError e = interface_internal::socket_error(ec, "tcp send");
    VESK_LOG_DEBUG(kTarget, "{} send first box failed for {}", to_string(), e.to_string());
    co_return e;
  }
  VESK_LOG_DEBUG(kTarget, "{} first box sent {} bytes", to_string(), *len);
  // The answer is read into the buffer that held the outgoing box, which is why the write must
  // have finished first. The time-out given by the caller is applied to this read.
  auto frame = co_await interface_internal::read_frame_async(*socket.get(), MutByteSpan(buf), alarms, timeout);
  co_return answer_of(frame ? open_frame(*frame, remote_id_, key_) : ZarvyResult<Received>(frame.error()));
}

vesk_runtime::Task<ZarvyResult<std::shared_ptr<Interface>>> Interface::connect_async(
    interface::SocketNamespace ns, Endpoint remote, vesk_base::Device remote_desc, MixAesKey key,
    vesk_base::AlarmFactory& alarms, Duration timeout) {
  if (!remote.is_tcp()) co_return ZarvyError(ZarvyErrorCode::InvalidParam, "not a tcp endpoint");
  auto id = remote_desc.desc_device_id();
  if (!id) co_return id.error();
  auto fd = co_await interface_internal::connect_within(ns, remote, alarms, timeout);
  if (!fd) {
    VESK_LOG_DEBUG(kTarget, "tcp socket to {} connect failed for {}", remote, fd.error().to_string());
    co_return fd.error();
  }
  // The UniqueFd still owns the descriptor here, so a failure closes it. Ownership passes to the
  // Interface with release() in the next step.
  auto local = local_endpoint_of(fd->get());
  if (!local) co_return local.error();
  auto i = std::make_shared<Interface>(Private{}, fd->release(), *local, remote, std::move(remote_desc), std::move(*id),
                                       key);
  VESK_LOG_DEBUG(kTarget, "{} connected", i->to_string());
  co_return i;
}

// Works once: the new object takes over the descriptor, and a second call returns null. Setting
// fd_ to -1 also makes first_box report the interface as taken.
std::shared_ptr<PackageInterface> Interface::into_package_interface() {
  if (fd_ < 0) return nullptr;
  auto p = std::make_shared<PackageInterface>(fd_, local_, remote_, remote_id_, key_);
  fd_ = -1;
  return p;
}

// After an earlier handover this returns a UniqueFd holding -1 rather than an error, so the caller
// has to check it.
vesk_base::UniqueFd Interface::take_socket() {
  vesk_base::UniqueFd f(fd_);
  fd_ = -1;
  return f;
}

// ---- AcceptInterface (the rest is in tcp.cc) --------------------------------------------------

vesk_runtime::Task<ZarvyResult<void>> AcceptInterface::confirm_accept_async(std::vector<DynamicPackage> packages) {
  if (fd_ < 0) co_return ZarvyError(ZarvyErrorCode::ErrorState, "interface taken");
  Bytes buf(kTcpBufferSize, 0);
  protocol::PackageBox box(remote_device_id_, key_);
  box.packages = std::move(packages);
  // Encoded as a later box, with no Exchange and no keystore lookup, because the connecting side
  // opens the answer through open_frame, which decodes later boxes.
  auto rest = encode_tcp_box(box, MutByteSpan(buf), TcpBoxEncodeContext::later());
  if (!rest) co_return rest.error();
  interface_internal::BorrowedSocket socket(co_await boost::asio::this_coro::executor, fd_);
  if (!socket.get()) co_return *socket.error();
  auto [ec, n] = co_await boost::asio::async_write(*socket.get(), boost::asio::buffer(buf.data(), buf.size() - rest->size()),
                                                   interface_internal::kAsTuple);
  if (ec) co_return interface_internal::socket_error(ec, "tcp send");
  co_return ZarvyResult<void>{};
}

// The same one-time handover as on the connecting side: null once the descriptor is gone.
std::shared_ptr<PackageInterface> AcceptInterface::into_package_interface() {
  if (fd_ < 0) return nullptr;
  auto p = std::make_shared<PackageInterface>(fd_, local_, remote_, remote_device_id_, key_);
  fd_ = -1;
  return p;
}

vesk_base::UniqueFd AcceptInterface::take_socket() {
  vesk_base::UniqueFd f(fd_);
  fd_ = -1;
  return f;
}

// ---- PackageInterface -------------------------------------------------------------------------

PackageInterface::PackageInterface(int fd, Endpoint local, Endpoint remote, DeviceId remote_id, MixAesKey key)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)), remote_id_(std::move(remote_id)), key_(key) {}

// Once adopted, socket_ owns the descriptor and closes it in its own destructor. Closing it here
// as well could hit an unrelated descriptor that had been given the same number.
PackageInterface::~PackageInterface() {
  if (!socket_) ::close(fd_);
}

std::string PackageInterface::to_string() const {
  return "PackageInterface{local:" + local_.to_string() + ",remote:" + remote_.to_string() + "}";
}

// buf is only working space: the box is encoded at its front, and write copies whatever the socket
// does not take. The caller may reuse it on return, even when the bytes have not left yet.
ZarvyResult<void> PackageInterface::send_package(MutByteSpan buf, const DynamicPackage& package) {
  protocol::PackageBox box(remote_id_, key_);
  box.packages.push_back(package);
  VESK_TRY(MutByteSpan rest, encode_tcp_box(box, buf, TcpBoxEncodeContext::later()));
  return write(ByteSpan(buf).first(buf.size() - rest.size()));
}

ZarvyResult<void> PackageInterface::send_raw_buffer(MutByteSpan buf) {
  // The payload starts after the header room, which is filled in below. Without this check the
  // subtraction on the next line would wrap for a shorter buffer.
  if (buf.size() < kFrameHeaderLen) return ZarvyError(ZarvyErrorCode::InvalidParam, "raw buffer without header room");
  VESK_TRY(uint16_t header, raw_frame_header(buf.size() - kFrameHeaderLen));
  // The high byte goes first: a header value of 0x1234 is stored as 12 34.
  buf[0] = static_cast<uint8_t>(header >> 8);
  buf[1] = static_cast<uint8_t>(header);
  return write(buf);
}

namespace {
ZarvyError not_adopted() { return ZarvyError(ZarvyErrorCode::ErrorState, "connection not adopted"); }

// Whether `frames` is a whole run of raw-data records (a u16 length of 1 to 0x7FFF, the payload).
ZarvyResult<void> check_raw_records(ByteSpan frames) {
  // Take the eight bytes 00 03 a b c 00 01 d. At 0 the length is 3 and six bytes follow it, so the
  // next record is at 5; its length is 1 with one byte following, which ends the run at exactly 8.
  // A length of 2 there would be a cut frame.
  for (size_t at = 0; at < frames.size();) {
    if (frames.size() - at < kFrameHeaderLen) return ZarvyError(ZarvyErrorCode::InvalidParam, "cut raw frame");
    const size_t len = size_t{frames[at]} << 8 | frames[at + 1];
    // Compared by what remains rather than by adding to the position; the header check above keeps
    // this subtraction from wrapping.
    if (frames.size() - at - kFrameHeaderLen < len) return ZarvyError(ZarvyErrorCode::InvalidParam, "cut raw frame");
    // Called for its range check alone; the header is made again when the records are rewritten.
    VESK_TRY(raw_frame_header(len));
    at += kFrameHeaderLen + len;
  }
  return {};
}

// Each record's length replaced by its frame header; the run was checked.
void frame_raw_records(MutByteSpan frames) {
  for (size_t at = 0; at < frames.size();) {
    // Read before the header overwrites the same two bytes, as the step to the next record needs
    // the plain length. Taking the header's value unchecked relies on check_raw_records having
    // accepted this length.
    const size_t len = size_t{frames[at]} << 8 | frames[at + 1];
    const uint16_t header = *raw_frame_header(len);
    frames[at] = static_cast<uint8_t>(header >> 8);
    frames[at + 1] = static_cast<uint8_t>(header);
    at += kFrameHeaderLen + len;
  }
}
}  // namespace

ZarvyResult<void> PackageInterface::send_raw_frames(MutByteSpan frames) {
  // Every record checked first: a bad one leaves the buffer as it was.
  VESK_TRY(check_raw_records(frames));
  frame_raw_records(frames);
  return write(frames);
}

ZarvyResult<void> PackageInterface::send_raw_frame_runs(std::span<const MutByteSpan> runs) {
  // All runs are checked before the first is rewritten: if the second of two is cut, the first
  // still holds its plain lengths. The single write then takes the lock once, so no other sender's
  // bytes come between the runs.
  for (const MutByteSpan run : runs) VESK_TRY(check_raw_records(run));
  for (const MutByteSpan run : runs) frame_raw_records(run);
  return write(runs);
}

// Shuts the connection down but keeps the descriptor open until the destructor, so its number
// cannot be reused while a task still waits on it. A reader in receive_async is woken by the end
// of the stream.
void PackageInterface::close() { (void)::shutdown(fd_, SHUT_RDWR); }

// Sends the parts in order as far as the socket takes them and copies the rest to unsent_. Success
// therefore means sent or queued, and queued bytes leave only through flush_async. A send error
// returns before the queueing, so the remainder is not kept.
template <class Part>
ZarvyResult<void> PackageInterface::write(std::span<const Part> parts) {
  std::lock_guard lock(write_mutex_);
  constexpr size_t kMaxParts = 256;  // a write of the tunnel's send loop (tcp::kPieceBatch) in one call
  std::array<iovec, kMaxParts> iov;
  // The parts the socket did not take at once, from `first` on (`first` from `skip` on).
  size_t first = 0;
  size_t skip = 0;
  // Behind bytes still waiting, these wait too: frames leave in order.
  while (unsent_.empty() && first < parts.size()) {
    size_t n_iov = 0;
    // One call takes at most kMaxParts parts: 600 parts need three rounds of 256, 256 and 88, if
    // the socket takes each round whole.
    for (size_t i = first; i < parts.size() && n_iov < kMaxParts; ++i, ++n_iov) {
      const size_t from = i == first ? skip : 0;
      iov[n_iov] = iovec{const_cast<uint8_t*>(parts[i].data()) + from, parts[i].size() - from};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n_iov;
    // MSG_DONTWAIT keeps the call from blocking while the lock is held, whatever the descriptor's
    // mode. MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
    // signal that could end the process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return vesk_base::error_from_errno(errno, "tcp send");
    // Zero bytes would move neither first nor skip, and the loop would repeat the same call
    // without end.
    if (n == 0) return ZarvyError(ZarvyErrorCode::ConnectionAborted, "tcp send wrote nothing");
    // Turns the byte count into a position. With parts of 100, 50 and 30 bytes and 120 sent, the
    // first part is used up, 20 bytes are left, and 20 is less than 50: first is 1 and skip is 20,
    // where the next round starts.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const size_t in_part = parts[first].size() - skip;
      if (left < in_part) {
        skip += left;
        break;
      }
      left -= in_part;
      ++first;
      skip = 0;
    }
  }
  // When bytes were waiting already, the loop above did not run, first and skip are still 0, and
  // all parts are appended behind them.
  for (size_t i = first; i < parts.size(); ++i) {
    const size_t from = i == first ? skip : 0;
    unsent_.insert(unsent_.end(), parts[i].begin() + static_cast<std::ptrdiff_t>(from), parts[i].end());
  }
  return {};
}

ZarvyResult<void> PackageInterface::adopt(vesk_runtime::Executor ex) {
  if (socket_) return ZarvyError(ZarvyErrorCode::ErrorState, "connection adopted already");
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return vesk_base::error_from_errno(errno, "getsockname");
  }
  boost::asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  // Tried on a local socket, with socket_ set only on success. The destructor decides by socket_
  // who closes the descriptor, so after a failure it is still closed there.
  s.assign(ss.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd_, ec);
  if (ec) return interface_internal::socket_error(ec, "tcp socket");
  socket_.emplace(std::move(s));
  return {};
}

vesk_runtime::Task<ZarvyResult<Received>> PackageInterface::receive_async(MutByteSpan buf) {
  if (!socket_) co_return not_adopted();
  for (;;) {
    // Asked before each read, since one read may have brought several frames; waiting on the
    // socket first could stall with a whole frame in hand. An empty result means that more bytes
    // are needed.
    auto f = reader_.next(buf);
    if (!f) co_return f.error();
    if (*f) co_return open_frame(**f, remote_id_, key_);
    const MutByteSpan room = reader_.room();
    auto [ec, n] = co_await socket_->async_read_some(boost::asio::buffer(room.data(), room.size()),
                                                     interface_internal::kAsTuple);
    // A peer that closes between two frames ends here too, so this code also marks the ordinary
    // end of a connection.
    if (ec == boost::asio::error::eof) {
      co_return ZarvyError(ZarvyErrorCode::UnexpectedEof, "connection closed before a whole frame");
    }
    if (ec) co_return interface_internal::socket_error(ec, "recv");
    reader_.commit(n);
  }
}

// The answer holds only for the moment of the call, as the lock is released on return.
bool PackageInterface::has_unsent() const {
  std::lock_guard lock(write_mutex_);
  return !unsent_.empty();
}

vesk_runtime::Task<ZarvyResult<void>> PackageInterface::flush_async() {
  if (!socket_) co_return not_adopted();
  for (;;) {
    // The bytes waiting are the writer's alone while it flushes: writes come from this task.
    // The two buffers trade places and keep their room, so a socket that fills up now and then
    // costs no allocation each time.
    {
      // The lock covers just the check and the swap. Held across the wait below, it would block
      // senders for as long as the socket stays full, and the coroutine might resume on a thread
      // that does not own it.
      std::lock_guard lock(write_mutex_);
      if (unsent_.empty()) co_return ZarvyResult<void>{};
      flushing_.swap(unsent_);
    }
    auto [ec, n] =
        co_await boost::asio::async_write(*socket_, boost::asio::buffer(flushing_), interface_internal::kAsTuple);
    // Cleared before the error is looked at. Otherwise a later flush would swap these old bytes
    // back into unsent_, and they would be sent again.
    flushing_.clear();
    if (ec) co_return interface_internal::socket_error(ec, "tcp send");
  }
}

}  // namespace vesk_wuq::interface::tcp
