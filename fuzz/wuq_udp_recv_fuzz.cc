// links: vesk_wuq vesk_wuq_testing
// One datagram from anyone through a stack's UDP receive path: raw data told from boxes by a
// key the store holds (the first input byte chooses whether the datagram is named by it), boxes
// decoded in place, the package entry, the tunnel manager, a container and its tunnel. Errors
// are answers; a crash, a hang or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/testing/loopback_stack.h"

using namespace vesk_wuq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static auto stack = testing::LoopbackStack::open(2, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  static const testing::TestDevice peer = testing::secp_device(1);
  static const MixAesKey key = [] {
    MixAesKey k{AesKey::random(), AesKey::random()};
    stack->keystore().add_key(k, peer.id);
    return k;
  }();
  if (size == 0) return 0;
  Bytes datagram(data + 1, data + size);
  if ((data[0] & 1) && datagram.size() >= 8) {
    // Named by the held key: raw data for the peer's container, or a box under its key.
    KeyMixHash h = key.mix_key.mix_hash(protocol::unix_minute(vesk_base::real_clock()));
    std::memcpy(datagram.data(), h.data(), 8);
    if (data[0] & 2) datagram[0] |= 0x80;
  }
  std::optional<udp::UdpPackageBox> box;
  Endpoint from(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 9}), 4000);
  stack->interface->on_recv(*stack->receiver(), datagram, from, box);
  if (box && box->interface && box->box.packages.empty()) __builtin_trap();  // a box is never empty
  return 0;
}
