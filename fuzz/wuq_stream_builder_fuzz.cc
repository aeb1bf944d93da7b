// links: vesk_wuq vesk_wuq_testing
// The stream builders of one stack towards one remote, fed what the network may say to them: a
// connect builder (started by a stream connect while the remote's tunnel container has no
// tunnel), an accept builder (started by the remote's SYN on a listened port), or the package,
// TCP and reverse TCP connect actions on their own, over a stream whose builder holds still. The
// first byte picks which; the rest is a list of events, each a package built field by field from
// the input (endpoints through the real endpoint decoder), an answer of the socket layer, the
// application's confirm or a move of the clock, each handed on before or after the queued work
// has run:
//   - SessionData: SYN, SYN-ACK or later data, for this stream's ids and sequence or others;
//   - TcpSynConnection over the tunnel (a request to connect back, its reverse endpoints from
//     the input) or on a connection the remote opened;
//   - TcpAckConnection on a connection the remote opened back, and as the answer box of one of
//     ours, beside TcpAckAckConnection, an Exchange before them or any two packages;
//   - SnCalled with the stream's SYN behind the caller's SynTunnel, SnCallResp for the connect
//     builder's calls, AckProxy from a proxy or anyone.
// Every log line is formatted, into a sink that drops it, as on a stack logging everything.
// Errors are answers. A crash or a sanitizer report is a fault, and so is any datagram sent or
// connection opened towards an address no host answers at (unspecified, multicast, broadcast,
// port 0), by another protocol than the interface's or of another IP version than its, to an
// address nobody named, and more than 8 connections for one request's reverse endpoints.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "vesk_wuq/stack/stream_builders.h"
#include "vesk_wuq/stream/builder/package_stream.h"
#include "vesk_wuq/stream/builder/tcp_stream.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/stream/listener.h"
#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/tunnel/tcp.h"
#include "wuq_builder_fuzz_common.h"

using namespace wuq_fuzz;

namespace {

constexpr uint16_t kPort = 80;
// The remote's session id in the packages the input writes for it.
constexpr IncreaseId kRemoteSession(7);

template <class Base>
struct FakeConnection final : Base {
  Endpoint l, r;
  DeviceId id;
  MixAesKey k;
  FakeConnection(Endpoint local, Endpoint remote, DeviceId device, MixAesKey key)
      : l(local), r(remote), id(std::move(device)), k(std::move(key)) {}
  const Endpoint& local() const override { return l; }
  const Endpoint& remote() const override { return r; }
  const DeviceId& remote_device_id() const override { return id; }
  const MixAesKey& key() const override { return k; }
  std::string to_string() const override { return "FakeConnection"; }
};
using FakeOutgoing = FakeConnection<tcp::OutgoingConnection>;
using FakeAccepted = FakeConnection<tcp::AcceptedConnection>;

// Socket work the input answers: each call waits, in order, until an event answers it.
struct Waiting {
  std::vector<std::function<void(InputReader&)>> calls;
  // Answers call `i` (modulo their count) from the input.
  void answer(size_t i, InputReader& in) {
    if (calls.empty()) return;
    i %= calls.size();
    auto call = std::move(calls[i]);
    calls.erase(calls.begin() + ptrdiff_t(i));
    call(in);
  }
};

const Endpoint& tcp_local() {
  static const Endpoint ep(Protocol::Tcp, IpAddr::v4({127, 0, 0, 1}), 1001);
  return ep;
}

// What answers a box of ours on a TCP connection: nothing, the remote's TcpAckConnection or
// TcpAckAckConnection (after an Exchange now and then), or two packages where one is wanted.
std::optional<protocol::PackageBox> answer_box(InputReader& in, const MixAesKey& key, TempSeq seq) {
  const uint8_t how = in.byte();
  if ((how & 3) == 0) return std::nullopt;
  protocol::PackageBox box(remote().id, key);
  const TempSeq s = (how & 8) ? seq : TempSeq(in.u32());
  protocol::TcpAckConnection ack{s, IncreaseId(in.u32()), in.byte(), remote().device, {}};
  if (how & 0x10) ack.to_device_desc.body.reset();
  if (how & 0x20) ack.payload = in.take(in.byte() % 8);
  // Unsigned: whoever reads it as a key exchange must refuse it.
  if (how & 4) box.push(protocol::Exchange::from(ack, secp_device(2).id, vesk_base::zarvy_time_now(), Bytes(in.byte() % 4), key.mix_key));
  if ((how & 3) == 1 || (how & 3) == 3) box.push(std::move(ack));
  if ((how & 3) >= 2) box.push(protocol::TcpAckAckConnection{s, in.byte()});
  return box;
}

struct StreamWorld;

// The TCP stream ways' socket work: where it connects is recorded; the input answers it.
struct StreamIo final : StreamTcpIo {
  std::vector<Endpoint>* opened = nullptr;
  Waiting* waiting = nullptr;
  void open(const Endpoint& remote, vesk_base::Device, MixAesKey key, Duration,
            std::function<void(ZarvyResult<std::shared_ptr<tcp::OutgoingConnection>>)> done) override {
    opened->push_back(remote);
    waiting->calls.push_back([remote, key, done](InputReader& in) {
      if (!(in.byte() & 1)) return done(ZarvyError(ZarvyErrorCode::ConnectFailed, "refused"));
      done(std::shared_ptr<tcp::OutgoingConnection>(
          std::make_shared<FakeOutgoing>(Endpoint::default_tcp(remote), remote, wuq_fuzz::remote().id, key)));
    });
  }
  void confirm_connect(std::shared_ptr<tcp::OutgoingConnection> connection, std::vector<protocol::DynamicPackage> first,
                       Duration, std::function<void(ZarvyResult<StreamSocket>)> done) override {
    TempSeq seq;
    for (const auto& p : first) {
      if (const auto* syn = p.get_if<protocol::TcpSynConnection>()) seq = syn->sequence;
      if (const auto* ack = p.get_if<protocol::TcpAckConnection>()) seq = ack->sequence;
    }
    waiting->calls.push_back([connection, seq, done](InputReader& in) {
      if (!(in.byte() & 1)) return done(ZarvyError(ZarvyErrorCode::Timeout, "no answer"));
      done(StreamSocket{vesk_base::UniqueFd(), connection->local(), connection->remote(), connection->key(),
                        answer_box(in, connection->key(), seq)});
    });
  }
  void confirm_accept(std::shared_ptr<tcp::AcceptedConnection> accepted, std::vector<protocol::DynamicPackage>,
                      std::function<void(ZarvyResult<StreamSocket>)> done) override {
    waiting->calls.push_back([accepted, done](InputReader& in) {
      if (!(in.byte() & 1)) return done(ZarvyError(ZarvyErrorCode::ConnectFailed, "reset"));
      done(StreamSocket{vesk_base::UniqueFd(), accepted->local(), accepted->remote(), accepted->key(), std::nullopt});
    });
  }
};

// The TCP tunnels' socket work: where it connects is recorded, and it fails.
struct TunnelIo final : tcp::TunnelIo {
  std::vector<Endpoint>* connects = nullptr;
  std::deque<std::function<void()>>* jobs = nullptr;
  void connect(tcp::ConnectRequest request, std::function<void(ZarvyResult<tcp::Confirmed>)> done) override {
    connects->push_back(request.remote);
    jobs->push_back([done] { done(ZarvyError(ZarvyErrorCode::ConnectFailed, "refused")); });
  }
  void reverse_connect(std::shared_ptr<tcp::Tunnel>, std::function<void(ZarvyResult<void>)> done) override {
    jobs->push_back([done] { done(ZarvyError(ZarvyErrorCode::Timeout, "nobody called back")); });
  }
  void confirm_accept(std::shared_ptr<tcp::AcceptedConnection>, std::vector<protocol::DynamicPackage>,
                      std::function<void(ZarvyResult<std::shared_ptr<tcp::PackageConnection>>)> done) override {
    jobs->push_back([done] { done(ZarvyError(ZarvyErrorCode::ConnectFailed, "reset")); });
  }
  void run(std::shared_ptr<tcp::Tunnel>, std::shared_ptr<tcp::PackageConnection>) override {}
};

// A connect builder that does nothing, so that the connect actions are driven by the input.
struct HoldingBuilder final : ConnectStreamBuilder {
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId&) override {
    return OnPackageResult::Continue;
  }
  TempSeq sequence() const override { return TempSeq(1); }
  TunnelBuilderState state() const override { return cell.get(); }
  void wait_establish(EstablishCallback done) override { cell.wait_establish(std::move(done)); }
  void build() override {}
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData&) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection&, AcceptInterfacePtr) override {
    return OnPackageResult::Handled;
  }
  BuilderStateCell cell;
};

// The builder world as a stream stack: the real stream manager and the stack's own stream
// builders over the recording socket work; carriers are refused, so no stream gets past its
// handshake and nothing runs on a socket.
struct StreamWorld final : BuilderWorld, StreamStack, StreamCarrierFactory, StreamBuilderFactory {
  std::shared_ptr<TunnelManager> tunnels;
  std::shared_ptr<StreamManager> streams;
  StreamConfig config;
  IncreaseIdGenerator ids_{100};
  std::vector<Endpoint> stream_opens;
  Waiting waiting;
  std::shared_ptr<StreamIo> stream_io = std::make_shared<StreamIo>();
  std::shared_ptr<TunnelIo> tunnel_io = std::make_shared<TunnelIo>();
  std::weak_ptr<StreamWorld> self_;
  bool hold_connect = false;
  std::vector<TunnelGuard> guards;
  std::vector<protocol::TcpAckAckConnection> refused;

  void start(const std::shared_ptr<StreamWorld>& self) {
    stream_io->opened = &stream_opens;
    stream_io->waiting = &waiting;
    tunnel_io->connects = &tcp_connects;
    tunnel_io->jobs = &jobs;
    self_ = self;
    tunnels = TunnelManager::create(self, TunnelContainerConfig{});
    streams = std::make_shared<StreamManager>(self);
  }

  // ContainerStack: TCP tunnels of their own, and the stream packages to the stream manager.
  ZarvyResult<DynamicTunnel> create_tcp_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                               const EndpointPair& pair) override {
    return DynamicTunnel(tcp::Tunnel::create(container, container, tunnel_io, pair, clock));
  }
  ZarvyResult<OnPackageResult> on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                               const protocol::SessionData& p) override {
    return streams->on_session_data(c, p);
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c,
                                                     const protocol::TcpSynConnection& p) override {
    return streams->on_tcp_syn_connection(c, p);
  }
  ZarvyResult<OnPackageResult> on_accepted_tcp_connection(const std::shared_ptr<TunnelContainer>& c,
                                                          const protocol::DynamicPackage& p,
                                                          std::shared_ptr<tcp::AcceptedConnection> accepted) override {
    return streams->on_accepted_tcp_connection(c, p, std::move(accepted));
  }

  // StreamStack
  const DeviceId& local_id() const override { return local.id; }
  vesk_base::AlarmFactory& alarms() const override { return BuilderWorld::alarms(); }
  const StreamConfig& stream_config() const override { return config; }
  IncreaseId generate_id() override { return ids_.generate(); }
  TunnelGuard create_container(const vesk_base::DeviceDesc& remote) override {
    auto g = tunnels->create_container(remote);
    guards.push_back(g);
    return g;
  }
  TunnelGuard container_of(const DeviceId& remote) const override {
    auto g = tunnels->container_of(remote);
    return g ? *g : nullptr;
  }
  void device_of(const DeviceId& remote, std::function<void(std::optional<Device>)> done) const override {
    done(cache.get_inner(remote));
  }
  Device local_device() const override { return local.device; }
  std::vector<TcpListenerEndpoints> tcp_listeners() const override {
    return {{tcp_local(), Endpoint(Protocol::Tcp, IpAddr::v4({198, 51, 100, 7}), 1001)}};
  }
  StreamManager& stream_manager() override { return *streams; }
  void refuse_tcp_ack(const std::shared_ptr<StreamContainer>&, AcceptInterfacePtr,
                      protocol::TcpAckAckConnection answer) override {
    refused.push_back(answer);
  }
  StreamBuilderFactory& stream_builders() override { return *this; }
  StreamCarrierFactory& stream_carriers() override { return *this; }

  // StreamBuilderFactory: the stack's own, but for a held connect builder. Made for each ask, as
  // they hold the stack they are given and the world holds its builders.
  StackStreamBuilders real() const { return StackStreamBuilders(stream_io, self_.lock()); }
  std::shared_ptr<ConnectStreamBuilder> connect_stream_builder(const BuildTunnelParams& params,
                                                               const std::shared_ptr<StreamContainer>& stream,
                                                               const std::shared_ptr<TunnelContainer>& tunnel) override {
    if (hold_connect) return std::make_shared<HoldingBuilder>();
    return real().connect_stream_builder(params, stream, tunnel);
  }
  std::shared_ptr<AcceptStreamBuilder> accept_stream_builder(const std::shared_ptr<StreamContainer>& stream,
                                                             const std::shared_ptr<TunnelContainer>& tunnel) override {
    return real().accept_stream_builder(stream, tunnel);
  }
  std::shared_ptr<ConnectPackageStream> connect_package_stream(const std::shared_ptr<StreamContainer>& s) override {
    return real().connect_package_stream(s);
  }
  std::shared_ptr<ConnectTcpStream> connect_tcp_stream(const std::shared_ptr<StreamContainer>& s,
                                                       const DynamicTunnel& t) override {
    return real().connect_tcp_stream(s, t);
  }
  std::shared_ptr<AcceptReverseTcpStream> accept_reverse_tcp_stream(const std::shared_ptr<StreamContainer>& s,
                                                                     const Endpoint& l, const Endpoint& r) override {
    return real().accept_reverse_tcp_stream(s, l, r);
  }

  // StreamCarrierFactory
  ZarvyResult<std::shared_ptr<StreamProvider>> package_stream(const std::shared_ptr<StreamContainer>&,
                                                              const std::shared_ptr<TunnelContainer>&, IncreaseId,
                                                              IncreaseId) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no carrier here");
  }
  ZarvyResult<std::shared_ptr<StreamProvider>> tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                          StreamProviderSelector::Tcp) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no carrier here");
  }
};

// The ids and sequence of the stream the input aims at.
struct Aim {
  IncreaseId local;
  TempSeq sequence;
};

IncreaseId some_session(InputReader& in, uint8_t pick, const Aim& aim) {
  switch (pick & 3) {
    case 0: return aim.local;
    case 1: return kRemoteSession;
    case 2: return IncreaseId(0);
    default: return IncreaseId(in.u32());
  }
}

protocol::SessionData session_data(InputReader& in, const Aim& aim) {
  const uint8_t how = in.byte();
  const uint8_t ids = in.byte();
  protocol::SessionData p;
  p.flags = uint16_t((how & 1 ? protocol::SessionData::kSyn : 0) | (how & 2 ? protocol::SessionData::kAck : 0));
  if (how & 4) p.flags |= uint16_t(in.byte()) << 8;
  if (how & 1) {
    const TempSeq seq = (how & 8) ? aim.sequence : TempSeq(in.u32());
    p.syn_info = protocol::SessionSynInfo{seq, some_session(in, ids, aim), (how & 0x10) ? kPort : uint16_t(in.byte())};
  }
  p.session_id = some_session(in, ids >> 2, aim);
  if (how & 0x20) p.to_session_id = some_session(in, ids >> 4, aim);
  p.send_time = in.u32();
  if (how & 0x40) {
    p.stream_pos = in.u32();
    p.ack_stream_pos = in.u32();
  }
  p.payload = in.take(in.byte() % 16);
  return p;
}

protocol::TcpSynConnection tcp_syn(InputReader& in, const Aim& aim, BuilderWorld& w) {
  const uint8_t how = in.byte();
  const TempSeq seq = (how & 1) ? aim.sequence : TempSeq(in.u32());
  const uint8_t result = (how & 2) ? 0 : in.byte();
  const uint16_t vport = (how & 4) ? kPort : uint16_t(in.byte());
  const IncreaseId from = some_session(in, how >> 3, aim);
  protocol::TcpSynConnection p{seq, result, vport, from, w.local.id, remote_as_told(in), std::nullopt, {}};
  if (how & 0x20) p.from_device_desc.body.reset();
  w.tell(p.from_device_desc);
  if (how & 0x40) {
    p.reverse_endpoint = endpoints(in, 12);
    w.told_reverse.insert(w.told_reverse.end(), p.reverse_endpoint->begin(), p.reverse_endpoint->end());
  }
  p.payload = in.take(in.byte() % 8);
  return p;
}

protocol::TcpAckConnection tcp_ack(InputReader& in, const Aim& aim) {
  const uint8_t how = in.byte();
  protocol::TcpAckConnection p{(how & 1) ? aim.sequence : TempSeq(in.u32()), some_session(in, how >> 1, aim),
                               (how & 8) ? uint8_t(0) : in.byte(), remote().device, {}};
  if (how & 0x10) p.to_device_desc.body.reset();
  p.payload = in.take(in.byte() % 8);
  return p;
}

// A connection the remote opened to our listener, from one of its endpoints the input names.
std::shared_ptr<FakeAccepted> accepted(InputReader& in, const MixAesKey& key) {
  const Endpoint from = endpoint(in).value_or(Endpoint(Protocol::Tcp, IpAddr::v4({192, 0, 2, 4}), 2001));
  return std::make_shared<FakeAccepted>(tcp_local(), from, remote().id, key);
}

// Drives a connect action as the connect builder does: on PreEstablish, continue it and
// establish the stream with what it gives.
void drive(const std::shared_ptr<ConnectStreamAction>& action, std::weak_ptr<StreamContainer> stream) {
  action->wait_pre_establish([action, stream](ConnectStreamState s) {
    if (s != ConnectStreamState::PreEstablish) return;
    action->continue_connect([stream](ZarvyResult<StreamProviderSelector> r) {
      auto st = stream.lock();
      if (r && st) st->establish_with(std::move(*r), [](ZarvyResult<void>) {});
    });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_everything_nowhere();
  if (size < 1) return 0;
  InputReader in{data, size};
  const uint8_t kind = in.byte() % 3;

  auto w = make_world<StreamWorld>();
  w->start(w);
  w->hold_connect = kind == 2;
  TunnelGuard guard = w->create_container(remote().device.desc);
  std::shared_ptr<TunnelContainer> c = guard->container();
  const MixAesKey key{AesKey(), AesKey()};

  std::vector<std::shared_ptr<StreamContainer>> mine;  // the streams the input aims at
  std::vector<StreamGuard> taken;                       // the accepted ones the application holds
  std::optional<StreamListenerGuard> listener;
  std::shared_ptr<PackageStreamAction> package;
  std::shared_ptr<ReverseTcpStreamAction> reverse;
  auto connect = [&](const BuildTunnelParams& params) {
    w->streams->connect(kPort, in.take(in.byte() % 8), params, [](ZarvyResult<std::shared_ptr<StreamContainer>>) {});
    if (auto s = w->streams->stream_of_id(IncreaseId(101))) mine.push_back(s);
  };
  if (kind == 0) {
    BuildTunnelParams params{remote().device.desc, std::nullopt, std::nullopt};
    const uint8_t how = in.byte();
    if (how & 1) {
      params.remote_desc = remote_as_told(in);
      w->tell(*params.remote_desc);
    }
    if (how & 2) params.remote_sn = ids(in);
    connect(params);
  } else if (kind == 1) {
    auto l = w->streams->listen(kPort);
    if (l) listener = std::move(*l);
  } else {
    connect(BuildTunnelParams{remote().device.desc, std::nullopt, std::nullopt});
    if (!mine.empty()) {
      const auto& s = mine.front();
      package = PackageStreamAction::create(s);
      drive(package, s);
      package->begin();
      // A TCP way over a tunnel to an endpoint of the input's, and the reverse way. The builders
      // make TCP tunnels only to endpoints a host may answer at; so does this.
      if (auto ep = endpoint(in); ep && ep->is_tcp() && reachable(*ep)) {
        w->told_device.push_back(*ep);
        if (auto t = c->create_tunnel(EndpointPair(Endpoint::default_tcp(*ep), *ep), ProxyType::none());
            t && t->first.as<tcp::Tunnel>()) {
          drive(TcpStreamAction::create(s, t->first.as<tcp::Tunnel>(), w->stream_io), s);
        }
      }
      reverse = ReverseTcpStreamAction::create(s, tcp_local(), Endpoint(Protocol::Tcp, IpAddr::v4({192, 0, 2, 4}), 0),
                                               w->stream_io);
      drive(reverse, s);
    }
  }

  while (in.n > 0) {
    const uint8_t how = in.byte();
    const Aim aim = mine.empty() ? Aim{IncreaseId(101), TempSeq(1)}
                                 : Aim{mine.back()->local_id(), mine.back()->sequence()};
    switch (how & 7) {
      case 0: {
        const protocol::SessionData p = session_data(in, aim);
        if (package && (how & 0x08)) {
          (void)package->on_session_data(p);
        } else {
          (void)w->streams->on_session_data(c, p);
        }
        break;
      }
      case 1: {
        const protocol::TcpSynConnection p = tcp_syn(in, aim, *w);
        const size_t before = w->stream_opens.size();
        if (how & 0x08) {
          (void)w->streams->on_tcp_syn_connection(c, p, accepted(in, key));
        } else {
          (void)w->streams->on_tcp_syn_connection(c, p);
        }
        if (w->stream_opens.size() - before > kMaxReverseTries) __builtin_trap();
        break;
      }
      case 2: {
        const protocol::TcpAckConnection p = tcp_ack(in, aim);
        auto from = accepted(in, key);
        if (reverse && (how & 0x08)) {
          (void)reverse->on_tcp_ack_connection(p, from);
        } else {
          (void)w->streams->on_tcp_ack_connection(c, p, from);
        }
        break;
      }
      case 3:
        w->waiting.answer(in.byte(), in);
        break;
      case 4:
        answer_call(in, uint8_t(how >> 1), *w);
        break;
      case 5: {
        protocol::SessionData syn = session_data(in, aim);
        auto called = sn_called(in, *w, std::move(syn));
        if (!called) break;
        note_called(*called, *w);
        const size_t before = w->tcp_connects.size() + w->stream_opens.size();
        (void)w->tunnels->on_called(*called);
        if (w->tcp_connects.size() + w->stream_opens.size() - before > kMaxReverseTries) __builtin_trap();
        break;
      }
      case 6: {
        const protocol::AckProxy ack = ack_proxy(in, uint8_t(how >> 3), aim.sequence);
        if (ack.proxy_endpoint) w->told_relay.push_back(*ack.proxy_endpoint);
        const DeviceId& from = (how & 0x10) ? proxy_device((how >> 5) & 1).id : remote().id;
        (void)c->on_ack_proxy(ack, from);
        break;
      }
      default:
        if (!(how & 0x08)) {
          w->clock.advance(std::chrono::milliseconds(in.byte()) * 20);
          break;
        }
        // The application: takes the next accepted stream, or answers the latest.
        if (listener && (how & 0x10)) {
          listener->listener()->next([&](std::optional<PreAcceptedStream> s) {
            if (!s) return;
            mine.push_back(s->stream.stream());
            taken.push_back(std::move(s->stream));
          });
        } else if (!mine.empty()) {
          mine.back()->confirm(in.take(in.byte() % 8), [](ZarvyResult<void>) {});
        }
        break;
    }
    if (how & 0x80) w->pump();
  }
  w->pump();
  check_sent(*w, *w->v4, true);
  check_sent(*w, *w->v6, false);
  for (const auto* list : {&w->tcp_connects, &w->stream_opens}) {
    for (const auto& ep : *list) {
      if (!ep.is_tcp() || !reachable(ep)) __builtin_trap();
      if (!among(w->told_device, ep) && !among(w->told_reverse, ep)) __builtin_trap();
    }
  }

  // Everything still waiting is answered with a failure, the calls end and every timer runs out,
  // so that streams, builders and their callbacks let each other go.
  InputReader none{nullptr, 0};
  if (listener) listener->listener()->stop();
  taken.clear();
  c->reset();
  for (int i = 0; i < 70; ++i) {
    while (!w->waiting.calls.empty()) w->waiting.answer(0, none);
    for (size_t k = 0; k < w->calls.size(); ++k) w->calls[k]->end();
    w->clock.advance(std::chrono::seconds(1));
    w->pump();
  }
  return 0;
}
