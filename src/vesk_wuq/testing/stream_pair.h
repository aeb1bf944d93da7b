// Opens one stream between two real stacks and moves bytes through its two guards: a connect on
// a virtual port with a question, the listener's side confirming with an answer, and a transfer
// of the same many bytes each way at once, checked byte for byte.
//
//   auto s = open_stream_pair(*a, *b, 80);
//   ASSERT_TRUE(s) << s.error().to_string();
//   EXPECT_EQ(exchange(s->mine, s->theirs, 16 << 20), "");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/stream/listener.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::testing {

struct StackStreamPair {
  StreamGuard mine;    // the connecting side's
  StreamGuard theirs;  // the listener's
  StreamListenerGuard listener;
};

// An endpoint on 127.0.0.`last`, its port chosen at open, published with `scope`.
vesk_base::Endpoint loopback_ep(vesk_base::Protocol p, uint8_t last,
                                vesk_base::EndpointScope scope = vesk_base::EndpointScope::Lan);
// Test device `t` as a stack publishing exactly `eps`; null, the failure reported, when the open
// fails.
std::shared_ptr<Stack> open_stack(const TestDevice& t, std::vector<vesk_base::Endpoint> eps, StackOpenParams params);

// A stack of test device `n` publishing one static WAN UDP endpoint on `ip` (its port chosen at
// open), so its streams run on the package carrier; it knows `known` when given. The builders'
// waits are a minute: the machine is loaded, and on an impaired link handshakes are lost too.
// Null when the open fails.
std::shared_ptr<Stack> open_udp_stack(uint8_t n, vesk_base::IpAddr ip, std::optional<Device> known = std::nullopt);
// The same, with `tweak` changing the open's parameters last (a simulated loss rate, say).
std::shared_ptr<Stack> open_udp_stack(uint8_t n, vesk_base::IpAddr ip, std::optional<Device> known,
                                      const std::function<void(StackOpenParams&)>& tweak);

// a opens a stream on b's `vport` asking "hi"; b's listener answers "ok", which a reads before
// this returns. Each wait is bounded by `wait` (a loaded machine may take long).
ZarvyResult<StackStreamPair> open_stream_pair(Stack& a, Stack& b, uint16_t vport,
                                         std::chrono::seconds wait = std::chrono::seconds(60));

// Writes `len` bytes from `x` to `y` and, at the same time, `len` other bytes from `y` to `x`;
// reads both on threads of their own. Empty when both arrived whole and unchanged, otherwise
// what went wrong (the first differing offset, or the error).
std::string exchange(const StreamGuard& x, const StreamGuard& y, size_t len);

}  // namespace vesk_wuq::testing
