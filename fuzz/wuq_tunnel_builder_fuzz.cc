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
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/v0/sn.h"
#include "vesk_wuq/sn/client/call/call.h"
#include "vesk_wuq/testing/proxy_builder_fakes.h"
#include "vesk_wuq/tunnel/builder/accept_tunnel.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"
#include "vesk_wuq/tunnel/builder/proxy.h"
#include "vesk_wuq/tunnel/manager.h"
#include "wuq_fuzz_common.h"

using namespace vesk_wuq;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::RecordingWriter;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

namespace {

constexpr size_t kMaxReverseTries = 8;

// Whether a host may answer at `ep`: written here on its own, not taken from the code under
// test, so that a fault there is not a fault of the check too.
bool reachable(const Endpoint& ep) {
  if (ep.addr().port() == 0) return false;
  auto o = ep.addr().ip().octets();
  const bool zero = std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0; });
  if (zero) return false;
  if (ep.addr().is_ipv4()) {
    const bool broadcast = std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0xFF; });
    return !broadcast && (o[0] & 0xF0) != 0xE0;
  }
  return o[0] != 0xFF;
}

const TestDevice& remote() {
  static const TestDevice d = secp_device(1);
  return d;
}
const TestDevice& proxy_device(size_t i) {
  static const TestDevice d[2] = {secp_device(8), secp_device(9)};
  return d[i];
}
// Where proxy `i` takes SynProxy.
Endpoint command_endpoint(size_t i) {
  return Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, uint8_t(8 + i)}), uint16_t(5000 + i));
}
const TestDevice& sn_device(size_t i) {
  static const TestDevice d[2] = {secp_device(20), secp_device(21)};
  return d[i];
}

// One super node call: the sessions the input answers with, taken one at a time.
class HeldCall final : public SnCallRun {
 public:
  void next(Next done) override {
    if (!ready.empty()) {
      auto s = std::move(ready.front());
      ready.pop_front();
      return done(std::optional<Session>(std::move(s)));
    }
    if (ended) return done(std::optional<Session>());
    waiting = std::move(done);
  }
  void answer(Session s) {
    if (!waiting) return ready.push_back(std::move(s));
    auto w = std::move(waiting);
    waiting = nullptr;
    w(std::optional<Session>(std::move(s)));
  }
  void end() {
    ended = true;
    if (!waiting) return;
    auto w = std::move(waiting);
    waiting = nullptr;
    w(std::optional<Session>());
  }
  std::deque<Session> ready;
  Next waiting;
  bool ended = false;
};

struct World;

struct Builders final : ConnectTunnelBuilderFactory {
  std::weak_ptr<TunnelBuilderStack> stack;
  std::deque<std::function<void()>>* jobs = nullptr;
  std::shared_ptr<TunnelBuilder> create(const std::shared_ptr<TunnelContainer>& container,
                                        const BuildTunnelParams& params) override {
    return ConnectTunnelBuilder::create(stack, container, params);
  }
  void build(std::shared_ptr<TunnelBuilder> builder) override {
    auto b = std::dynamic_pointer_cast<ConnectTunnelBuilder>(builder);
    if (b) jobs->push_back([b] { b->build(); });
  }
  std::shared_ptr<TunnelBuilder> create_accept(const std::shared_ptr<TunnelContainer>& container,
                                               TempSeq caller_seq) override {
    return AcceptTunnelBuilder::create(stack, container, caller_seq);
  }
  void build_accept(std::shared_ptr<TunnelBuilder> builder, protocol::PackageBox caller_box,
                    std::vector<DeviceId> active_pn_list) override {
    auto b = std::dynamic_pointer_cast<AcceptTunnelBuilder>(builder);
    if (!b) return;
    jobs->push_back([b, box = std::move(caller_box), pns = std::move(active_pn_list)] { b->build(box, pns); });
  }
};

// A stack with one IPv4 and one IPv6 UDP interface that record what they send, TCP that
// records where it connects (and fails), super-node calls the input answers, and two proxies.
struct World final : testing::QuietUpperLayers, TunnelBuilderStack, ProxyBuilderStack {
  vesk_base::testing::ManualClock clock;
  TestDevice local = secp_device(2);
  Keystore store{local.key, local.device, local.signer, KeystoreConfig{}};
  mutable DeviceCache cache{DeviceCacheConfig{}, clock};
  std::shared_ptr<RecordingWriter> v4 =
      std::make_shared<RecordingWriter>(Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, 1}), 1000), clock);
  std::shared_ptr<RecordingWriter> v6 = std::make_shared<RecordingWriter>(
      Endpoint(Protocol::Udp, IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1000), clock);
  std::vector<Endpoint> tcp_connects;
  // Where the input said the remote is, where a proxy's relay is, and where a call asks us to
  // connect back to: nothing is sent anywhere else.
  std::vector<Endpoint> told_device, told_relay, told_reverse;
  std::vector<std::shared_ptr<HeldCall>> calls;
  std::deque<std::function<void()>> jobs;
  mutable Builders builders_;
  std::unique_ptr<ProxyBuilderAttempts> attempts_;

  // ContainerStack
  const DeviceId& local_id() const override { return local.id; }
  bool is_own_endpoint(const Endpoint& ep) const override { return ep == v4->ep || ep == v6->ep; }
  std::shared_ptr<udp::UdpPacketWriter> udp_interface(const Endpoint& l) const override {
    if (l == v4->ep) return v4;
    if (l == v6->ep) return v6;
    return nullptr;
  }
  ZarvyResult<DynamicTunnel> create_tcp_tunnel(const std::shared_ptr<TunnelContainer>&,
                                               const EndpointPair& pair) override {
    tcp_connects.push_back(pair.remote);
    return ZarvyError(ZarvyErrorCode::UnSupport, "no tcp here");
  }
  Device answer_device() const override { return local.device; }
  ConnectTunnelBuilderFactory& builders() const override { return builders_; }
  // All three
  const Keystore& keystore() const override { return store; }
  DeviceCache& device_cache() const override { return cache; }
  vesk_base::AlarmFactory& alarms() const override { return const_cast<vesk_base::testing::ManualClock&>(clock); }
  // TunnelBuilderStack
  Device announce_device() const override { return local.device; }
  std::vector<Endpoint> udp_locals() const override { return {v4->ep, v6->ep}; }
  std::vector<DeviceId> known_sn() const override { return {sn_device(0).id, sn_device(1).id}; }
  std::vector<DeviceId> active_proxies() const override { return {proxy_device(0).id}; }
  std::vector<DeviceId> passive_proxies() const override { return {proxy_device(1).id}; }
  ZarvyResult<std::shared_ptr<SnCallRun>> call_sn(const DeviceId& to, const std::vector<DeviceId>& sn_list,
                                                  PayloadProducer payload) override {
    if (sn_list.empty()) return ZarvyError(ZarvyErrorCode::NotFound, "sn device not cached");
    // As the call client does: one SnCall per super node, whose payload the builder writes.
    protocol::SnCall call{0, 0, TempSeq(7), sn_list.front(), to, local.id, std::nullopt, std::nullopt,
                          local.device, 1000, {}, false};
    VESK_TRY(call.payload, payload(call));
    calls.push_back(std::make_shared<HeldCall>());
    return std::shared_ptr<SnCallRun>(calls.back());
  }
  ProxyAttemptFactory* proxy_attempts() const override { return attempts_.get(); }
  // ProxyBuilderStack
  std::vector<ProxyUdpInterface> proxy_udp_interfaces() const override {
    return {{v6, Endpoint(Protocol::Udp, IpAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), 1000)},
            {v4, Endpoint(Protocol::Udp, IpAddr::v4({198, 51, 100, 7}), 1000)}};
  }
  Device proxy_announce_device() const override { return local.device; }
  const vesk_base::Signer& signer() const override { return *local.signer; }

  void tell(const Device& d) {
    if (const auto* body = d.connect_info()) {
      told_device.insert(told_device.end(), body->endpoints.begin(), body->endpoints.end());
    }
  }
  void pump() {
    for (int i = 0; i < 1000 && !jobs.empty(); ++i) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
};

// An endpoint through the real decoder: a flags byte, then an IPv4 or IPv6 address and port.
std::optional<Endpoint> endpoint(wuq_fuzz::InputReader& in) {
  uint8_t buf[Endpoint::kV6Bytes] = {};
  buf[0] = in.byte();
  const auto rest = in.take(Endpoint::encoded_size_from_flags(buf[0]) - 1);
  std::copy(rest.begin(), rest.end(), buf + 1);
  auto d = Endpoint::raw_decode(ByteSpan(buf, 1 + rest.size()));
  if (!d) return std::nullopt;
  return d->first;
}

std::vector<Endpoint> endpoints(wuq_fuzz::InputReader& in, size_t most) {
  std::vector<Endpoint> eps;
  const size_t n = in.byte() % (most + 1);
  for (size_t i = 0; i < n && in.n > 0; ++i) {
    if (auto ep = endpoint(in)) eps.push_back(*ep);
  }
  return eps;
}

// A device the input picks for lists: a proxy, a super node, the remote, us, or a stranger.
DeviceId some_id(uint8_t b) {
  switch (b % 6) {
    case 0: return proxy_device(0).id;
    case 1: return proxy_device(1).id;
    case 2: return sn_device(0).id;
    case 3: return remote().id;
    case 4: return secp_device(2).id;
    default: return secp_device(30).id;
  }
}

std::vector<DeviceId> ids(wuq_fuzz::InputReader& in) {
  std::vector<DeviceId> out;
  const uint8_t n = in.byte() % 4;
  for (uint8_t i = 0; i < n; ++i) out.push_back(some_id(in.byte()));
  return out;
}

// The remote's description with endpoints, super nodes and passive proxies of the input's.
Device remote_as_told(wuq_fuzz::InputReader& in) {
  Device d = remote().device;
  if (auto* body = d.mut_connect_info()) {
    body->endpoints = endpoints(in, 10);
    body->passive_pn_list = ids(in);
    if (in.byte() & 1) body->sn_list = {sn_device(1).id};
  }
  return d;
}

// The caller's box as the remote encodes it into its call: an Exchange (unless the input leaves
// it out), its SynTunnel and, now and then, a stream's first package after it.
std::optional<protocol::SnCalled> sn_called(wuq_fuzz::InputReader& in, const World& w) {
  const uint8_t how = in.byte();
  Device caller = remote_as_told(in);
  if (how & 1) caller.body.reset();
  protocol::SnCall call{0, 0, TempSeq(in.u32()), sn_device(0).id, w.local.id, remote().id, std::nullopt,
                        std::nullopt, caller, uint64_t(in.u32()), {}, false};
  // The remote's own key store, fresh each time so that no run leaves a key to the next.
  const Keystore remote_keys{remote().key, remote().device, remote().signer, KeystoreConfig{}};
  auto key = remote_keys.create_key(w.local.device, true);
  if (!key) return std::nullopt;
  protocol::PackageBox box(w.local.id, key->key);
  protocol::SynTunnel syn{0, 0, w.local.id, TempSeq(how & 2 ? in.u32() : call.seq.value), caller,
                          call.send_time};
  if (!(how & 4)) {
    protocol::Exchange ex = protocol::Exchange::from(syn, key->encrypted.bytes, key->key.mix_key);
    if (!ex.sign(*remote().signer)) return std::nullopt;
    box.push(std::move(ex));
  }
  box.push(std::move(syn));
  if (how & 8) box.push(protocol::Datagram{});
  auto payload = encode_call_payload(box, call);
  if (!payload) return std::nullopt;
  const TempSeq sn_seq(in.u32());
  std::vector<Endpoint> reverse = endpoints(in, 12);
  std::vector<DeviceId> pns = ids(in);
  protocol::SnCalled called{sn_seq,  sn_device(0).id, w.local.id,     std::move(reverse), std::move(pns),
                            caller, call.seq,         call.send_time, std::move(*payload)};
  // A payload damaged on its way: one byte flipped.
  if ((how & 0x10) && !called.payload.empty()) called.payload[in.u32() % called.payload.size()] ^= in.byte() | 1;
  return called;
}

protocol::AckProxy ack_proxy(wuq_fuzz::InputReader& in, uint8_t how, TempSeq builder_seq) {
  const TempSeq seq = (how & 0x04) ? builder_seq : TempSeq(in.u32());
  protocol::AckProxy ack{seq, (how & 0x08) ? remote().id : some_id(in.byte()), std::nullopt, std::nullopt};
  if (in.byte() & 1) ack.proxy_endpoint = endpoint(in);
  if (const uint8_t e = in.byte(); e & 1) ack.err = ZarvyErrorCode::from_u16(e >> 1);
  return ack;
}

struct DropSink final : vesk_base::log::Sink {
  void write(const vesk_base::log::Record&) noexcept override {}
};

bool among(const std::vector<Endpoint>& list, const Endpoint& ep) {
  return std::find(list.begin(), list.end(), ep) != list.end();
}

// What was sent went to a host, by an interface of its IP version, and to where the remote, a
// proxy's command endpoint or (over IPv4 only) a proxy's answer said.
void check_sent(const World& w, const RecordingWriter& by, bool ipv4) {
  for (const auto& s : by.sent) {
    if (!s.to.is_udp() || s.to.addr().is_ipv4() != ipv4 || !reachable(s.to)) __builtin_trap();
    if (among(w.told_device, s.to)) continue;
    if (!ipv4) __builtin_trap();
    const bool command = s.to == command_endpoint(0) || s.to == command_endpoint(1);
    if (!command && !among(w.told_relay, s.to)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool logging = [] {
    vesk_base::log::set_sink(std::make_shared<DropSink>());
    vesk_base::log::set_max_level(vesk_base::log::Level::Trace);
    return true;
  }();
  (void)logging;
  if (size < 1) return 0;
  wuq_fuzz::InputReader in{data, size};
  const uint8_t kind = in.byte() % 3;

  auto w = std::make_shared<World>();
  w->builders_.stack = w;
  w->builders_.jobs = &w->jobs;
  w->attempts_ = std::make_unique<ProxyBuilderAttempts>(w);
  for (size_t i = 0; i < 2; ++i) {
    Device d = proxy_device(i).device;
    d.mut_connect_info()->endpoints = {command_endpoint(i)};
    w->cache.add_static(proxy_device(i).id, d);
  }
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
        w->tell(called->peer_info);
        w->told_reverse.insert(w->told_reverse.end(), called->reverse_endpoint_array.begin(),
                               called->reverse_endpoint_array.end());
        const size_t before = w->tcp_connects.size();
        (void)manager->on_called(*called);
        if (w->tcp_connects.size() - before > kMaxReverseTries) __builtin_trap();
        break;
      }
      case 2: {
        if (w->calls.empty()) break;
        auto& call = w->calls[in.byte() % w->calls.size()];
        if (how & 0x04) {
          call->end();
          break;
        }
        protocol::SnCallResp resp{TempSeq(7), sn_device((how >> 3) & 1).id, std::nullopt, in.byte()};
        if (how & 0x10) {
          resp.to_peer_info = remote_as_told(in);
          w->tell(*resp.to_peer_info);
        }
        call->answer(SnCallRun::Session{resp.sn_peer_id, call_resp_result(resp)});
        break;
      }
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
