/*
 * Connects TCP sockets within a time-out and puts plain descriptors under Asio, for good in
 * adopt_socket or for one task's use in BorrowedSocket. connect_within starts the connect itself;
 * when that is still under way, it borrows the descriptor to wait for it to become writable, then
 * asks the kernel how the connect ended. A UniqueFd owns the descriptor throughout, so an early
 * return closes it. Asio's failures are turned into the transport's errors by socket_error.
 */
#include "vesk_wuq/interface/tcp/async_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "vesk_wuq/interface/socket_addr.h"

namespace vesk_wuq::interface_internal {

ZarvyResult<boost::asio::ip::tcp::socket> adopt_socket(const boost::asio::any_io_executor& ex, vesk_base::UniqueFd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return vesk_base::error_from_errno(errno, "getsockname");
  }
  const auto protocol = ss.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
  boost::asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  // On failure s does not take the descriptor, so fd stays its owner until the check has passed,
  // and gives it up only then. Otherwise it would leak or be closed twice.
  s.assign(protocol, fd.get(), ec);
  if (ec) return socket_error(ec, "tcp socket");
  (void)fd.release();
  return s;
}

Task<ZarvyResult<vesk_base::UniqueFd>> connect_within(interface::SocketNamespace ns, vesk_base::Endpoint remote,
                                                      vesk_base::AlarmFactory& alarms,
                                                      std::chrono::steady_clock::duration timeout) {
  auto made = ns.tcp_socket(remote.addr().is_ipv6());
  if (!made) co_return made.error();
  vesk_base::UniqueFd fd = std::move(*made);
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(remote.addr(), ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) co_return vesk_base::error_from_errno(errno, "tcp connect");
    // Declared after fd and in this inner block, so it goes first and hands the descriptor back
    // before fd closes it or is returned.
    BorrowedSocket socket(co_await boost::asio::this_coro::executor, fd.get());
    if (!socket.get()) co_return *socket.error();
    auto writable = [](boost::asio::ip::tcp::socket* s) -> vesk_runtime::Task<ZarvyResult<void>> {
      auto [ec] = co_await s->async_wait(boost::asio::ip::tcp::socket::wait_write, kAsTuple);
      if (ec) co_return socket_error(ec, "poll");
      co_return ZarvyResult<void>{};
    };
    auto waited = co_await vesk_runtime::timeout(alarms, timeout, writable(socket.get()));
    if (!waited) {
      // The text is compared as well as the code, so just the runtime's own expiry is reworded.
      if (waited.error().code() == vesk_base::ZarvyErrorCode::Timeout && waited.error().msg() == "future has timed out") {
        co_return ZarvyError(vesk_base::ZarvyErrorCode::Timeout, "tcp connect timed out");
      }
      co_return waited.error();
    }
    int err = 0;
    socklen_t elen = sizeof(err);
    // Writable means the connect has ended, not that it succeeded. A refused one wakes the wait
    // too, and SO_ERROR then holds ECONNREFUSED; 0 means connected.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
    if (err != 0) co_return vesk_base::error_from_errno(err, "tcp connect");
  }
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  co_return std::move(fd);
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
  // Without the release, socket_'s destructor would close a descriptor that the caller still owns.
  if (ok_) (void)socket_.release(ec);
}

ZarvyError socket_error(const boost::system::error_code& ec, const char* what) {
  // Only system-category values are errno numbers. Asio's eof, for one, belongs to another
  // category, so its text is kept instead.
  if (ec.category() == boost::system::system_category()) return vesk_base::error_from_errno(ec.value(), what);
  return ZarvyError(vesk_base::ZarvyErrorCode::Failed, std::string(what) + ": " + ec.message());
}

}  // namespace vesk_wuq::interface_internal
