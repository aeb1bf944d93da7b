// A TCP port held by a socket of the test, as another program on the machine would hold it:
// bound and listening, never accepting.
//
//   vesk_base::UniqueFd v4 = hold_tcp_port(AF_INET, 0);       // 0.0.0.0, a port the system picks
//   vesk_base::UniqueFd v6 = hold_tcp_port(AF_INET6, local_port(v4));   // [::], IPv6 only
#pragma once

#include <cstdint>

#include "vesk_base/base/unique_fd.h"

namespace vesk_util::testing {

// Listens on `port` of the wildcard address of `family` (AF_INET or AF_INET6, the latter IPv6
// only), or of the loopback address; an invalid descriptor when the port cannot be had.
vesk_base::UniqueFd hold_tcp_port(int family, uint16_t port, bool loopback = false);
// The port `fd` is bound to.
uint16_t local_port(const vesk_base::UniqueFd& fd);

}  // namespace vesk_util::testing
