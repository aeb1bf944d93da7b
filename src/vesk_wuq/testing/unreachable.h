// Ways for a builder test to make one side unreachable directly: a UDP endpoint that swallows
// every datagram, a TCP endpoint whose connects are never answered and one that takes
// connections and never says a word, a device signed anew with only the endpoints the test gives, and interfaces
// that know their own endpoint as their public one, as a super node on loopback would report it
// (proxy traffic leaves only from an interface that knows it); and the call a super node would
// forward to a callee that does not listen for it.
//
//   Blackhole dead(6);                                   // 127.0.0.6, port of the system's choice
//   StuckTcpListener stuck(11);                          // a connect to stuck.endpoint waits
//   sn->add_device(with_endpoints(b->local_device(), tb, {dead.endpoint}));
//   learn_outer(*a);
//   auto called = forwarded_call_as(*b, *sn->last_called(), a_dead);  // b hears of a at a blackhole
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

namespace vesk_wuq::testing {

// A UDP socket bound on 127.0.0.`last` and never read: datagrams sent to it vanish. Its endpoint
// is published as static WAN, so builders greet it first.
struct Blackhole {
  int fd = -1;
  vesk_base::Endpoint endpoint;
  explicit Blackhole(uint8_t last) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000000u | last);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    endpoint = vesk_base::Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, last}),
                                   ntohs(addr.sin_port));
    endpoint.set_scope(vesk_base::EndpointScope::StaticWan);
  }
  ~Blackhole() { ::close(fd); }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
};

// A TCP socket listening on 127.0.0.`last` with `backlog`, on a port of the system's choice, from
// which nothing ever takes a connection.
struct UnreadTcpListener {
  int fd = -1;
  sockaddr_in addr{};
  vesk_base::Endpoint endpoint;
  UnreadTcpListener(uint8_t last, int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000000u | last);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    endpoint = vesk_base::Endpoint(vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({127, 0, 0, last}),
                                   ntohs(addr.sin_port));
  }
  ~UnreadTcpListener() { ::close(fd); }
  UnreadTcpListener(const UnreadTcpListener&) = delete;
  UnreadTcpListener& operator=(const UnreadTcpListener&) = delete;
};

// A connect there succeeds, and what it sends is never answered.
struct SilentTcpListener : UnreadTcpListener {
  explicit SilentTcpListener(uint8_t last) : UnreadTcpListener(last, 8) {}
};

// Its accept queue is full: the kernel drops the SYNs of a new connect there, which waits
// unanswered until its own time-out.
struct StuckTcpListener : UnreadTcpListener {
  std::vector<int> fillers;
  explicit StuckTcpListener(uint8_t last) : UnreadTcpListener(last, 0) {
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(c);
    }
  }
  ~StuckTcpListener() {
    for (int c : fillers) ::close(c);
  }
};

// `d` signed anew by its owner with `endpoints` as the only ones it publishes.
inline Device with_endpoints(Device d, const TestDevice& owner, std::vector<vesk_base::Endpoint> endpoints) {
  d.mut_connect_info()->endpoints = std::move(endpoints);
  EXPECT_TRUE(resign_device_body(d, *owner.signer, vesk_base::zarvy_time_now()).has_value());
  return d;
}

// Every interface of `s` takes its own endpoint as its public one.
inline void learn_outer(Stack& s) {
  for (const auto& i : s.interfaces()) {
    vesk_base::Endpoint local = i->local();
    local.mut_addr().set_port(i->bound_port());
    s.update_outer(i->local(), local);
  }
}

// What super node `sn` forwards to `callee` of a tunnel call from `caller` for handshake `seq`:
// the caller's SynTunnel under the caller's key for the callee (which the callee is given), the
// caller as `caller_as` describes it, the call's values copied exactly.
inline protocol::SnCalled forwarded_tunnel_call(Stack& caller, Stack& callee, TempSeq seq, const Device& caller_as,
                                                const DeviceId& sn) {
  const MixAesKey key = caller.keystore().create_key(callee.local_device(), true).value().key;
  callee.keystore().add_key(key, caller.local_id());
  protocol::PackageBox box(callee.local_id(), key);
  box.push(protocol::SynTunnel{0, 0, callee.local_id(), seq, caller_as, 4242});
  protocol::SnCall call{0,         0,  TempSeq(777), sn, callee.local_id(), caller.local_id(), {}, {}, caller_as,
                        4242,      {}, false};
  auto payload = encode_call_payload(box, call, protocol::unix_minute(caller.alarms().clock()));
  EXPECT_TRUE(payload);
  return protocol::SnCalled{call.seq,       sn, callee.local_id(), {}, {}, caller_as, call.seq,
                            call.send_time, payload ? *payload : Bytes{}};
}

// What super node `sn` forwards to `callee` of the call `made` (as the double recorded it) had it
// known the caller only as `caller_as`: the caller's first box as the callee reads it, its key
// given to the callee instead of its Exchange, its SynTunnel naming `caller_as`, every package
// after it (a stream's SYN) kept.
inline std::optional<protocol::SnCalled> forwarded_call_as(Stack& callee, const protocol::SnCalled& made,
                                                           const Device& caller_as) {
  Bytes work(made.payload.size());
  protocol::MergeDecode ctx = made.payload_context();
  auto opened = protocol::decode_udp_box(
      made.payload, protocol::PackageBoxDecodeContext{callee.keystore(), false, MutByteSpan(work.data(), work.size())},
      &ctx);
  EXPECT_TRUE(opened) << opened.error().to_string();
  if (!opened) return std::nullopt;
  callee.keystore().add_key(opened->key, opened->remote);
  protocol::PackageBox box(callee.local_id(), opened->key);
  for (auto& p : opened->packages) {
    if (p.get_if<protocol::Exchange>()) continue;
    if (auto* syn = p.get_if<protocol::SynTunnel>()) {
      protocol::SynTunnel renamed = *syn;
      renamed.from_device_desc = caller_as;
      box.push(std::move(renamed));
      continue;
    }
    box.packages.push_back(std::move(p));
  }
  protocol::SnCall call{0,         0,  made.call_seq, made.sn_peer_id, callee.local_id(), opened->remote, {}, {},
                        caller_as, made.call_send_time, {}, false};
  auto payload = encode_call_payload(box, call, protocol::unix_minute(callee.alarms().clock()));
  EXPECT_TRUE(payload);
  if (!payload) return std::nullopt;
  return protocol::SnCalled{call.seq,  made.sn_peer_id, callee.local_id(), {},      made.active_pn_list,
                            caller_as, call.seq,        call.send_time,    *payload};
}

}  // namespace vesk_wuq::testing
