// links: vesk_wuq vesk_wuq_testing
// A proxy builder that contacted one proxy, fed any list of decoded packages as answers: every
// AckProxy among them goes to the builder as if sent by the proxy or by another device (the
// byte before the list says which, and how far the clock moves between answers). Errors are
// answers; a crash or a sanitizer report is a fault, and so is a tunnel towards an endpoint the
// local IPv4 interface cannot greet, more than one tunnel, or a tunnel that no answer with the
// right sequence asked for.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/package.h"
#include "vesk_wuq/testing/proxy_builder_fakes.h"

using namespace vesk_wuq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static const testing::TestDevice remote = testing::secp_device(1);
  static const testing::TestDevice proxy = testing::secp_device(8);
  if (size < 1) return 0;
  auto packages = protocol::protocol_internal::decode_packages(vesk_base::ByteSpan(data + 1, size - 1), nullptr,
                                                              true);
  if (!packages) return 0;

  auto stack = std::make_shared<testing::ProxyFakeStack>();
  Device d = proxy.device;
  d.mut_connect_info()->endpoints = {Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 8}), 5000)};
  stack->cache.add_static(proxy.id, d);
  auto c = TunnelContainer::create(stack, remote.device.desc, TunnelContainerConfig{});
  auto first = std::make_shared<protocol::PackageBox>(remote.id, MixAesKey{AesKey(), AesKey()});
  first->push(protocol::SynTunnel{0, 0, remote.id, TempSeq(42), stack->local.device, 0});
  auto builder = ProxyBuilder::create(c, stack, 0, first).value();
  builder->syn_proxy(ProxyType::active(proxy.id));
  stack->clock.fire_due();

  bool asked = false;
  for (const auto& p : *packages) {
    const auto* ack = p.get_if<protocol::AckProxy>();
    if (!ack) continue;
    const bool from_proxy = (data[0] & 1) == 0;
    auto r = builder->on_package(*ack, from_proxy ? proxy.id : remote.id);
    asked = asked || (from_proxy && ack->seq == TempSeq(42) && ack->proxy_endpoint);
    if (r && !asked) __builtin_trap();
    stack->clock.advance(std::chrono::milliseconds(data[0] >> 1) * 50);
  }
  const size_t tunnels = c->tunnel_count();
  if (tunnels > 1 || (tunnels == 1 && !asked)) __builtin_trap();
  // Whatever went anywhere but the command endpoint greeted a relay: it must be one a datagram
  // can be sent to from the IPv4 interface.
  const Endpoint cmd = d.connect_info()->endpoints.front();
  for (const auto& s : stack->writer->sent) {
    if (s.to == cmd) continue;
    auto o = s.to.addr().ip().octets();
    const bool unspecified = std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0; });
    const bool broadcast = std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0xFF; });
    if (!s.to.is_udp() || !s.to.addr().is_ipv4() || s.to.addr().port() == 0 || (o[0] & 0xF0) == 0xE0 ||
        unspecified || broadcast) {
      __builtin_trap();
    }
  }
  // A container and its tunnels hold each other until the tunnels end, and a greeting holds its
  // tunnel until its next turn finds it ended.
  c->reset();
  stack->clock.advance(std::chrono::milliseconds(200));
  return 0;
}
