#include "vesk_wuq/interface/tcp/async_io.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "vesk_base/base/fatal.h"

namespace vesk_wuq::interface_internal {

ZarvyResult<boost::asio::ip::tcp::socket> adopt_socket(Executor ex, vesk_base::UniqueFd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return vesk_base::error_from_errno(errno, "getsockname");
  }
  const auto protocol = ss.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
  boost::asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  s.assign(protocol, fd.get(), ec);
  if (ec) return socket_error(ec, "tcp socket");
  (void)fd.release();
  return s;
}

namespace {
// The calling thread's network namespace; 0 where /proc cannot tell.
uint64_t net_namespace_id() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

int plain_tcp_socket(bool v6) { return ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }
}  // namespace

SocketNamespace SocketNamespace::of_this_thread() {
  SocketNamespace ns;
  vesk_base::UniqueFd fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ns;
  ns.id_ = net_namespace_id();
  if (ns.id_ != 0) ns.fd_ = std::make_shared<const vesk_base::UniqueFd>(std::move(fd));
  return ns;
}

ZarvyResult<vesk_base::UniqueFd> SocketNamespace::tcp_socket(bool v6) const {
  if (!fd_ || net_namespace_id() == id_) {
    vesk_base::UniqueFd s(plain_tcp_socket(v6));
    if (!s.valid()) return vesk_base::error_from_errno(errno, "tcp socket");
    return s;
  }
  vesk_base::UniqueFd back(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!back.valid()) return vesk_base::error_from_errno(errno, "tcp socket: own network namespace");
  if (::setns(fd_->get(), CLONE_NEWNET) != 0) return vesk_base::error_from_errno(errno, "tcp socket: enter network namespace");
  vesk_base::UniqueFd s(plain_tcp_socket(v6));
  const int err = errno;
  // A worker left in another namespace would make every later socket there.
  if (::setns(back.get(), CLONE_NEWNET) != 0) vesk_fatal("cannot return to the worker's network namespace");
  if (!s.valid()) return vesk_base::error_from_errno(err, "tcp socket");
  return s;
}

BorrowedSocket::BorrowedSocket(const boost::asio::any_io_executor& ex, int fd) : socket_(ex) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    error_ = vesk_base::error_from_errno(errno, "getsockname");
    return;
  }
  boost::system::error_code ec;
  socket_.assign(ss.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    error_ = socket_error(ec, "tcp socket");
    return;
  }
  ok_ = true;
}

BorrowedSocket::~BorrowedSocket() {
  boost::system::error_code ec;
  if (ok_) (void)socket_.release(ec);
}

ZarvyError socket_error(const boost::system::error_code& ec, const char* what) {
  if (ec.category() == boost::system::system_category()) return vesk_base::error_from_errno(ec.value(), what);
  return ZarvyError(vesk_base::ZarvyErrorCode::Failed, std::string(what) + ": " + ec.message());
}

}  // namespace vesk_wuq::interface_internal
