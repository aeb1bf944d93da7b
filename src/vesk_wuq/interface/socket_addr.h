// Conversions between the transport's socket addresses and the system's, and a log limiter
// for the lines a remote host can cause at will.
//
//   sockaddr_storage ss;
//   socklen_t len = interface_internal::to_sockaddr(addr, ss);
//   ::sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&ss), len);
//   SocketAddr from = interface_internal::from_sockaddr(ss);
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "vesk_base/base/endpoint.h"

namespace vesk_wuq::interface_internal {

socklen_t to_sockaddr(const vesk_base::SocketAddr& addr, sockaddr_storage& out);
// An AF_INET or AF_INET6 address; anything else gives 0.0.0.0:0.
vesk_base::SocketAddr from_sockaddr(const sockaddr_storage& ss);

// Lets at most one line through per `period`; counts what it held back so the next line can
// say so. Thread-safe and lock-free; reads the steady clock only when asked.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::steady_clock::duration period = std::chrono::seconds(1)) : period_(period) {}
  // True when a line may be written now; `suppressed` then holds how many were held back since
  // the last one.
  bool allow(std::chrono::steady_clock::time_point now, uint64_t& suppressed);

 private:
  std::chrono::steady_clock::duration period_;
  std::atomic<int64_t> next_{0};  // steady ticks before which lines are held back
  std::atomic<uint64_t> held_{0};
};

}  // namespace vesk_wuq::interface_internal
