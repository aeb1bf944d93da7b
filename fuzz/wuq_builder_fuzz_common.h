// What the builder fuzz targets share: the check of where a host may answer (written here on its
// own, not taken from the code under test, so that a fault there is not a fault of the check
// too), endpoints read from the input through the real endpoint decoder, a super node call whose
// sessions the input answers, a log sink that formats every line and drops it, and the stack the
// builders run on: one IPv4 and one IPv6 UDP interface that record what they send, TCP that
// records where it connects (and fails), super-node calls the input answers, and two proxies,
// with the packages the network may hand them built field by field from the input.
//
//   wuq_fuzz::InputReader in{data, size};
//   std::vector<Endpoint> eps = wuq_fuzz::endpoints(in, 10);
//   if (!wuq_fuzz::reachable(sent_to)) __builtin_trap();
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vesk_base/base/endpoint.h"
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

namespace wuq_fuzz {

using namespace vesk_wuq;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::RecordingWriter;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

// At most this many connections for one remote's reverse endpoints.
inline constexpr size_t kMaxReverseTries = 8;

// Whether a host may answer at `ep`: not port 0, not unspecified, not broadcast or multicast.
inline bool reachable(const Endpoint& ep) {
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

inline bool among(const std::vector<Endpoint>& list, const Endpoint& ep) {
  return std::find(list.begin(), list.end(), ep) != list.end();
}

// An endpoint through the real decoder: a flags byte, then an IPv4 or IPv6 address and port.
inline std::optional<Endpoint> endpoint(InputReader& in) {
  uint8_t buf[Endpoint::kV6Bytes] = {};
  buf[0] = in.byte();
  const auto rest = in.take(Endpoint::encoded_size_from_flags(buf[0]) - 1);
  std::copy(rest.begin(), rest.end(), buf + 1);
  auto d = Endpoint::raw_decode(vesk_base::ByteSpan(buf, 1 + rest.size()));
  if (!d) return std::nullopt;
  return d->first;
}

// A count byte (modulo `most` + 1), then that many endpoints; undecodable ones are left out.
inline std::vector<Endpoint> endpoints(InputReader& in, size_t most) {
  std::vector<Endpoint> eps;
  const size_t n = in.byte() % (most + 1);
  for (size_t i = 0; i < n && in.n > 0; ++i) {
    if (auto ep = endpoint(in)) eps.push_back(*ep);
  }
  return eps;
}

// One super node call: the sessions the input answers with, taken one at a time.
class HeldCall final : public vesk_wuq::SnCallRun {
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

struct DropSink final : vesk_base::log::Sink {
  void write(const vesk_base::log::Record&) noexcept override {}
};

// Every log line formatted, as on a stack logging everything, into a sink that drops it.
inline void log_everything_nowhere() {
  static const bool done = [] {
    vesk_base::log::set_sink(std::make_shared<DropSink>());
    vesk_base::log::set_max_level(vesk_base::log::Level::Trace);
    return true;
  }();
  (void)done;
}

inline const TestDevice& remote() {
  static const TestDevice d = secp_device(1);
  return d;
}
inline const TestDevice& proxy_device(size_t i) {
  static const TestDevice d[2] = {secp_device(8), secp_device(9)};
  return d[i];
}
// Where proxy `i` takes SynProxy.
inline Endpoint command_endpoint(size_t i) {
  return Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, uint8_t(8 + i)}), uint16_t(5000 + i));
}
inline const TestDevice& sn_device(size_t i) {
  static const TestDevice d[2] = {secp_device(20), secp_device(21)};
  return d[i];
}

struct BuilderWorld;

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
struct BuilderWorld : testing::QuietUpperLayers, TunnelBuilderStack, ProxyBuilderStack {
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

// A device the input picks for lists: a proxy, a super node, the remote, us, or a stranger.
inline DeviceId some_id(uint8_t b) {
  switch (b % 6) {
    case 0: return proxy_device(0).id;
    case 1: return proxy_device(1).id;
    case 2: return sn_device(0).id;
    case 3: return remote().id;
    case 4: return secp_device(2).id;
    default: return secp_device(30).id;
  }
}

inline std::vector<DeviceId> ids(InputReader& in) {
  std::vector<DeviceId> out;
  const uint8_t n = in.byte() % 4;
  for (uint8_t i = 0; i < n; ++i) out.push_back(some_id(in.byte()));
  return out;
}

// The remote's description with endpoints, super nodes and passive proxies of the input's.
inline Device remote_as_told(InputReader& in) {
  Device d = remote().device;
  if (auto* body = d.mut_connect_info()) {
    body->endpoints = endpoints(in, 10);
    body->passive_pn_list = ids(in);
    if (in.byte() & 1) body->sn_list = {sn_device(1).id};
  }
  return d;
}

// The caller's box as the remote encodes it into its call: an Exchange (unless the input leaves
// it out), its SynTunnel and, now and then, a datagram or the stream's SYN `stream_syn` after it.
inline std::optional<protocol::SnCalled> sn_called(InputReader& in, const BuilderWorld& w,
                                                  std::optional<protocol::SessionData> stream_syn = std::nullopt) {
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
  if (how & 8) {
    if (stream_syn) {
      box.push(std::move(*stream_syn));
    } else {
      box.push(protocol::Datagram{});
    }
  }
  auto payload = encode_call_payload(box, call, protocol::unix_minute(remote_keys.clock()));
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

inline protocol::AckProxy ack_proxy(InputReader& in, uint8_t how, TempSeq builder_seq) {
  const TempSeq seq = (how & 0x04) ? builder_seq : TempSeq(in.u32());
  protocol::AckProxy ack{seq, (how & 0x08) ? remote().id : some_id(in.byte()), std::nullopt, std::nullopt};
  if (in.byte() & 1) ack.proxy_endpoint = endpoint(in);
  if (const uint8_t e = in.byte(); e & 1) ack.err = ZarvyErrorCode::from_u16(e >> 1);
  return ack;
}

// What was sent went to a host, by an interface of its IP version, and to where the remote, a
// proxy's command endpoint or (over IPv4 only) a proxy's answer said.
inline void check_sent(const BuilderWorld& w, const RecordingWriter& by, bool ipv4) {
  for (const auto& s : by.sent) {
    if (!s.to.is_udp() || s.to.addr().is_ipv4() != ipv4 || !reachable(s.to)) __builtin_trap();
    if (among(w.told_device, s.to)) continue;
    if (!ipv4) __builtin_trap();
    const bool command = s.to == command_endpoint(0) || s.to == command_endpoint(1);
    if (!command && !among(w.told_relay, s.to)) __builtin_trap();
  }
}


// What a call from the super node names: the caller's endpoints and the ones to connect back to.
inline void note_called(const protocol::SnCalled& called, BuilderWorld& w) {
  w.tell(called.peer_info);
  w.told_reverse.insert(w.told_reverse.end(), called.reverse_endpoint_array.begin(),
                        called.reverse_endpoint_array.end());
}

// One super node's answer to one of the calls made so far, or the end of that call (`how` 0x04),
// from super node 0 or 1 (`how` 0x08), with the remote's device as the input tells it (0x10).
inline void answer_call(InputReader& in, uint8_t how, BuilderWorld& w) {
  if (w.calls.empty()) return;
  auto& call = w.calls[in.byte() % w.calls.size()];
  if (how & 0x04) return call->end();
  protocol::SnCallResp resp{TempSeq(7), sn_device((how >> 3) & 1).id, std::nullopt, in.byte()};
  if (how & 0x10) {
    resp.to_peer_info = remote_as_told(in);
    w.tell(*resp.to_peer_info);
  }
  call->answer(SnCallRun::Session{resp.sn_peer_id, call_resp_result(resp)});
}

// A world whose builders are its own and whose two proxies are cached at their command endpoints.
template <class W>
std::shared_ptr<W> make_world() {
  auto w = std::make_shared<W>();
  w->builders_.stack = w;
  w->builders_.jobs = &w->jobs;
  w->attempts_ = std::make_unique<ProxyBuilderAttempts>(w);
  for (size_t i = 0; i < 2; ++i) {
    Device d = proxy_device(i).device;
    d.mut_connect_info()->endpoints = {command_endpoint(i)};
    w->cache.add_static(proxy_device(i).id, d);
  }
  return w;
}

}  // namespace wuq_fuzz
