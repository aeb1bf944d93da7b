// links: vesk_wuq vesk_wuq_testing
// Any list of packages, as a decoded box from a known peer, handed to the tunnel manager and
// from there to the peer's container and the UDP tunnel of the sender's pair: handshakes,
// pings, datagrams and the rest in any order and any state. Errors are answers; a crash or a
// sanitizer report is a fault, and a container never holds a tunnel of a pair it did not make.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/testing/loopback_stack.h"

using namespace vesk_wuq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static auto stack = testing::LoopbackStack::open(2, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  static const testing::TestDevice peer = testing::secp_device(1);
  if (size < 1) return 0;
  auto packages = protocol::protocol_internal::decode_packages(vesk_base::ByteSpan(data + 1, size - 1), nullptr,
                                                              true);
  if (!packages || packages->empty()) return 0;
  protocol::PackageBox box(peer.id, MixAesKey{AesKey(), AesKey()});
  box.packages = std::move(*packages);
  Endpoint from(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 9}), uint16_t(4000 + data[0] % 4));
  (void)stack->manager->on_udp_package_box(udp::UdpPackageBox{box, stack->interface, from});
  if (auto g = stack->manager->container_of(peer.id)) {
    if ((*g)->container()->tunnel_count() > 4) __builtin_trap();  // at most one per sender port
  }
  return 0;
}
