/*
 * Every opener ends in open_device, which puts the wanted endpoints into a copy of the test device
 * and opens the stack on it; the last two helpers read an endpoint off an open stack and build a
 * datagram.
 */
#include "vesk_wuq/testing/stack_open.h"

namespace vesk_wuq::testing {

using vesk_base::Endpoint;
using vesk_base::Protocol;

ZarvyResult<std::shared_ptr<Stack>> open_device(const TestDevice& t, std::vector<Endpoint> eps,
                                                StackOpenParams params) {
  Device d = t.device;
  d.mut_connect_info()->endpoints = std::move(eps);
  return Stack::open(d, t.key, std::move(params));
}

ZarvyResult<std::shared_ptr<Stack>> open_on(vesk_base::IpAddr ip, uint8_t n,
                                            StackOpenParams params) {
  return open_device(secp_device(n), {Endpoint(Protocol::Udp, ip, 0), Endpoint(Protocol::Tcp, ip, 0)},
                     std::move(params));
}

ZarvyResult<std::shared_ptr<Stack>> open_on(uint8_t last, uint8_t n, StackOpenParams params) {
  return open_on(vesk_base::IpAddr::v4({127, 0, 0, last}), n, std::move(params));
}

Endpoint tcp_of(const Stack& s) {
  // The port comes from bound_port because open_on asks for port 0, so the real number exists only
  // after the bind.
  const auto& l = s.tcp_listeners().at(0);
  return Endpoint(Protocol::Tcp, l->local().addr().ip(), l->bound_port());
}

protocol::Datagram datagram(uint8_t tag, uint16_t to_vport) {
  protocol::Datagram d;
  d.to_vport = to_vport;
  d.data = {tag};
  return d;
}

}  // namespace vesk_wuq::testing
