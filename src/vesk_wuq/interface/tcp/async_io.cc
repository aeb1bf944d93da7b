#include "vesk_wuq/interface/tcp/async_io.h"

#include <sys/socket.h>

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

ZarvyError socket_error(const boost::system::error_code& ec, const char* what) {
  if (ec.category() == boost::system::system_category()) return vesk_base::error_from_errno(ec.value(), what);
  return ZarvyError(vesk_base::ZarvyErrorCode::Failed, std::string(what) + ": " + ec.message());
}

}  // namespace vesk_wuq::interface_internal
