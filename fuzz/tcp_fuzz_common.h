// One exchange with a loopback TCP server, as the fuzz targets of listeners make it: connect,
// send the input, close the write side, read until the server closes. A server that never
// closes fails the run (after a wait far past any of its own time limits) instead of hanging it.
// libFuzzer's timers interrupt calls here, which are simply made again.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tcp_fuzz {

[[noreturn]] inline void fail(const char* step) {
  std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
  std::abort();
}

// What the server on the loopback address of `family` (AF_INET or AF_INET6) and `port` sends on
// a connection that carries `input`.
inline std::string exchange(int family, uint16_t port, std::string_view input) {
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    a6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) fail("connect");
  for (size_t done = 0; done < input.size();) {
    ssize_t n = ::send(fd, input.data() + done, input.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close first: a head or a line too long, a body refused
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ECONNRESET) fail("recv");  // EAGAIN: the wait ran out, the connection hangs
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace tcp_fuzz
