/*
 * Makes sockets in a remembered network namespace, held as an open descriptor plus its inode
 * number. A request compares the calling thread's inode with that number; only when they differ
 * does the thread switch over, make the socket and switch back.
 */
#include "vesk_wuq/interface/socket_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "vesk_base/base/fatal.h"

namespace vesk_wuq::interface {

namespace {
// The calling thread's network namespace; 0 where /proc cannot tell.
uint64_t net_namespace_id() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

vesk_base::ZarvyResult<vesk_base::UniqueFd> plain_socket(int family, int type) {
  vesk_base::UniqueFd s(::socket(family, type | SOCK_CLOEXEC, 0));
  // The mask drops flags such as SOCK_NONBLOCK, so a non-blocking datagram type is still reported
  // as "udp socket".
  if (!s.valid()) return vesk_base::error_from_errno(errno, (type & 0xf) == SOCK_DGRAM ? "udp socket" : "tcp socket");
  return s;
}
}  // namespace

SocketNamespace SocketNamespace::of_this_thread() {
  SocketNamespace ns;
  vesk_base::UniqueFd fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ns;
  ns.id_ = net_namespace_id();
  // Set only with a known id, so a non-null descriptor implies a non-zero `id_`.
  if (ns.id_ != 0) ns.fd_ = std::make_shared<const vesk_base::UniqueFd>(std::move(fd));
  return ns;
}

vesk_base::ZarvyResult<vesk_base::UniqueFd> SocketNamespace::socket(int family, int type) const {
  // Without a descriptor the socket is made where the caller is. A failed lookup gives 0, never
  // equal to `id_` here, so it takes the switching path.
  if (!fd_ || net_namespace_id() == id_) return plain_socket(family, type);
  // Opened before the switch: afterwards the same path would name the namespace entered.
  vesk_base::UniqueFd back(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!back.valid()) return vesk_base::error_from_errno(errno, "socket: own network namespace");
  if (::setns(fd_->get(), CLONE_NEWNET) != 0) return vesk_base::error_from_errno(errno, "socket: enter network namespace");
  // A failure is kept too and returned only once the thread is back.
  auto s = plain_socket(family, type);
  // A thread left in another namespace would make every later socket of its own there.
  if (::setns(back.get(), CLONE_NEWNET) != 0) vesk_fatal("cannot return to the thread's network namespace");
  return s;
}

vesk_base::ZarvyResult<vesk_base::UniqueFd> SocketNamespace::tcp_socket(bool v6) const {
  return socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
}

}  // namespace vesk_wuq::interface
