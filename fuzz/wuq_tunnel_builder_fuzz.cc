// links: vesk_wuq vesk_wuq_testing
// The tunnel builders of one stack towards one remote, fed what the network may say to them: a
// connect builder (started by a package to send), an accept builder (started by a call the
// remote made through a super node) or a proxy builder on its own. The first byte picks the
// builder; the rest is a list of events, each a package built field by field from the input
// (endpoints through the real endpoint decoder) or a move of the clock, and each handed on
// before or after the builder's queued work has run, so the builder meets it fresh, after its
// first box, or after a super node's answer:
//   - AckProxy, from a proxy or from anyone, for the builder's sequence or another;
//   - SnCalled, its payload the caller's box encoded as a caller encodes it, naming endpoints,
//     reverse endpoints and proxies from the input, then decoded by the tunnel manager;
//   - SnCallResp, the answer of one super node of the connect builder's call, with a device
//     whose endpoints and proxies come from the input.
// Every log line is formatted, into a sink that drops it, as on a stack logging everything.
// Errors are answers. A crash or a sanitizer report is a fault, and so is any datagram sent or
// connection opened towards an address no host answers at (unspecified, multicast, broadcast,
// port 0), by another protocol than the interface's or of another IP version than its, and
// more than 8 connections for one call's reverse endpoints.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "wuq_builder_fuzz_common.h"

using namespace wuq_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wuq_fuzz::log_everything_nowhere();
  if (size < 1) return 0;
  wuq_fuzz::InputReader in{data, size};
  const uint8_t kind = in.byte() % 3;

  auto w = make_world<BuilderWorld>();
  auto manager = TunnelManager::create(w, TunnelContainerConfig{});
  TunnelGuard guard = manager->create_container(remote().device.desc);
  std::shared_ptr<TunnelContainer> c = guard->container();

  std::shared_ptr<ProxyBuilder> lone;
  if (kind == 0) {
    BuildTunnelParams params{remote().device.desc, std::nullopt, std::nullopt};
    const uint8_t how = in.byte();
    if (how & 1) {
      params.remote_desc = remote_as_told(in);
      w->tell(*params.remote_desc);
    }
    if (how & 2) params.remote_sn = ids(in);
    (void)c->build_send(protocol::Datagram{}, params, false);
  } else if (kind == 2) {
    auto first = std::make_shared<protocol::PackageBox>(remote().id, MixAesKey{AesKey(), AesKey()});
    first->push(protocol::SynTunnel{0, 0, remote().id, TempSeq(42), w->local.device, 0});
    lone = ProxyBuilder::create(c, w, 0, first).value();
    lone->syn_proxy(ProxyType::active(proxy_device(0).id));
    lone->syn_proxy(ProxyType::passive(proxy_device(1).id));
  }

  while (in.n > 0) {
    const uint8_t how = in.byte();
    switch (how & 3) {
      case 0: {
        TempSeq seq = lone ? lone->sequence() : TempSeq(42);
        // A running builder asked its proxies under its first box's sequence: the latest
        // SynProxy tells it.
        bool found = lone != nullptr;
        for (auto it = w->v4->sent.rbegin(); !found && it != w->v4->sent.rend(); ++it) {
          for (const auto& p : it->box.packages) {
            if (const auto* syn = p.get_if<protocol::SynProxy>()) {
              seq = syn->seq;
              found = true;
            }
          }
        }
        const protocol::AckProxy ack = ack_proxy(in, how, seq);
        if (ack.proxy_endpoint) w->told_relay.push_back(*ack.proxy_endpoint);
        const DeviceId& from = (how & 0x10) ? proxy_device((how >> 5) & 1).id : remote().id;
        if (lone) {
          (void)lone->on_package(ack, from);
        } else {
          (void)c->on_ack_proxy(ack, from);
        }
        break;
      }
      case 1: {
        auto called = sn_called(in, *w);
        if (!called) break;
        note_called(*called, *w);
        const size_t before = w->tcp_connects.size();
        (void)manager->on_called(*called);
        if (w->tcp_connects.size() - before > kMaxReverseTries) __builtin_trap();
        break;
      }
      case 2:
        answer_call(in, how, *w);
        break;
      default:
        w->clock.advance(std::chrono::milliseconds(in.byte()) * 20);
        break;
    }
    if (how & 0x80) w->pump();
  }
  w->pump();
  check_sent(*w, *w->v4, true);
  check_sent(*w, *w->v6, false);
  for (const auto& ep : w->tcp_connects) {
    if (!ep.is_tcp() || !reachable(ep)) __builtin_trap();
    if (!among(w->told_device, ep) && !among(w->told_reverse, ep)) __builtin_trap();
  }

  // Builders, their greetings and their containers hold each other until the tries end, and a
  // call's session loop its call until the call ends, as the call client's sessions do once
  // they time out: end them all, calls made meanwhile too, and let every timer run out.
  c->reset();
  for (int i = 0; i < 70; ++i) {
    for (size_t k = 0; k < w->calls.size(); ++k) w->calls[k]->end();
    w->clock.advance(std::chrono::seconds(1));
    w->pump();
  }
  return 0;
}
