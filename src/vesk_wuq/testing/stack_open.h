// The stacks the transport's tests open and what they read off them: a test device as a stack on
// one address, the endpoint its TCP listener accepts on, a datagram told apart by one byte.
//
//   auto a = open_on(1, 11);                          // test device 11 on 127.0.0.1, UDP and TCP
//   ASSERT_TRUE(a) << a.error().to_string();
//   (void)container->build_send(datagram(1), params, false);
//   connect_to(tcp_of(**a));
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vesk_base/base/endpoint.h"
#include "vesk_wuq/protocol/v0/datagram.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::testing {

// Test device `t` as a stack publishing exactly `eps`.
ZarvyResult<std::shared_ptr<Stack>> open_device(const TestDevice& t, std::vector<vesk_base::Endpoint> eps,
                                                StackOpenParams params);
// Test device `n` as a stack publishing one UDP and one TCP endpoint on `ip`, their ports
// chosen at open.
ZarvyResult<std::shared_ptr<Stack>> open_on(
    vesk_base::IpAddr ip, uint8_t n, StackOpenParams params = StackOpenParams::create("test"));
// The same on 127.0.0.`last`.
ZarvyResult<std::shared_ptr<Stack>> open_on(
    uint8_t last, uint8_t n, StackOpenParams params = StackOpenParams::create("test"));

// Where the first TCP listener of `s` accepts: its address and bound port.
vesk_base::Endpoint tcp_of(const Stack& s);

// A datagram to `to_vport` whose one byte of data is `tag`.
protocol::Datagram datagram(uint8_t tag, uint16_t to_vport = 7);

}  // namespace vesk_wuq::testing
