// Conversions between the transport's socket addresses and the system's.
//
//   sockaddr_storage ss;
//   socklen_t len = interface_internal::to_sockaddr(addr, ss);
//   ::sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&ss), len);
//   SocketAddr from = interface_internal::from_sockaddr(ss);
#pragma once

#include <sys/socket.h>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/log_limiter.h"

namespace vesk_wuq::interface_internal {

socklen_t to_sockaddr(const vesk_base::SocketAddr& addr, sockaddr_storage& out);
// An AF_INET or AF_INET6 address; anything else gives 0.0.0.0:0.
vesk_base::SocketAddr from_sockaddr(const sockaddr_storage& ss);

// The limiter of lines a remote can cause, shared with the core.
using vesk_base::LogLimiter;

}  // namespace vesk_wuq::interface_internal
