// A connected pair of loopback TCP sockets (127.0.0.1, a port the system chose), with Nagle's
// delay off on both, for tests and benchmarks of what runs on a TCP connection.
//
//   auto [client, server] = tcp_pair();
#pragma once

#include <utility>

#include "vesk_base/base/unique_fd.h"

namespace vesk_wuq::testing {

// Both invalid when the system refuses.
std::pair<vesk_base::UniqueFd, vesk_base::UniqueFd> tcp_pair();

}  // namespace vesk_wuq::testing
