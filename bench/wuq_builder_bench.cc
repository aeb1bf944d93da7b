// links: vesk_wuq vesk_wuq_testing vesk_base_testing OpenSSL::SSL OpenSSL::Crypto
// Time from a first datagram to an Active tunnel through the stack's own connect builders, and
// from a stream connect on a virtual port to the established stream (question carried, the
// listener's answer confirmed), between two stacks opened for real on loopback, per way: direct
// UDP and direct TCP (the remote publishes a static WAN endpoint of that kind only), through the
// super-node double (the caller knows nothing of the remote but what the super node answers),
// through the proxy double (every direct way of both is a blackhole), and reverse TCP (the
// remote connects back to the caller's listener: for a tunnel when the super node asks it to, for
// a stream when the caller asks it over the TCP tunnel the remote opened), for secp256k1 and
// RSA-2048 devices; then all of it again with both stacks dropping 13/256 (5%) of the datagrams
// they send. The super-node double answers calls but forwards none: where the callee must be
// called, the setup hands it the call, inside the timing, as soon as the double has made it.
// Each setup is from scratch: a caller stack of its own with a device of its own, opened outside
// the timing, so the stream's tunnel is built with it. Beside each, the peer: a loopback TCP
// connect plus a TLS 1.3 handshake (client side done) with a key of the same kind: RSA-2048, and
// ECDSA P-256 for secp256k1, which TLS 1.3 does not offer. Each of ours counts the private-key
// operations of both sides per setup ("private_ops"): the exchange needs two in a row (the caller
// signs, the remote opens the sealed key) where the peer's handshake does one, which for RSA-2048
// is most of the difference.
//
//   wuq_builder_bench --benchmark_filter='proxy|reverse'
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "tls_peer.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/key_ops.h"
#include "vesk_base/crypto/testing/test_keys.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/listener.h"
#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/testing/proxy_double.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/unreachable.h"
#include "vesk_wuq/tunnel/container.h"
#include "vesk_wuq/tunnel/manager.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace {

using namespace vesk_wuq;
using vesk_base::Endpoint;
using vesk_base::EndpointScope;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::TestDevice;
namespace wt = vesk_wuq::testing;

constexpr int kSetups = 20;

// The private-key operations (signing, opening a sealed key) of both sides while a setup is
// timed: the figure that explains most of an RSA setup's time.
std::atomic<bool> g_timed{false};
std::atomic<uint64_t> g_private_ops{0};
void count_key_op(vesk_base::KeyOp op, const vesk_base::PublicKey*, const vesk_base::PrivateKey*) {
  if ((op == vesk_base::KeyOp::Sign || op == vesk_base::KeyOp::Open) && g_timed.load(std::memory_order_relaxed)) {
    g_private_ops.fetch_add(1, std::memory_order_relaxed);
  }
}

Endpoint ep(Protocol p, uint8_t last, EndpointScope scope = EndpointScope::Lan) {
  Endpoint e(p, IpAddr::v4({127, 0, 0, last}), 0);
  e.set_scope(scope);
  return e;
}

enum class Way { Udp, Tcp, SuperNode, Proxy, Reverse };
enum class Kind { Secp, Rsa };

// Devices are made once per kind and number, outside every timing: RSA-2048 keys take long. A
// run makes more than a thousand: the tag tells them apart (above every 8-bit tag the doubles'
// devices use), and the secp256k1 scalar cycles through 1..255, 0 being no key.
const TestDevice& device(Kind kind, int n) {
  static std::map<std::pair<Kind, int>, TestDevice> made;
  auto it = made.find({kind, n});
  if (it == made.end()) {
    vesk_base::PrivateKey key = kind == Kind::Secp ? vesk_base::testing::fixed_secp256k1_key(uint8_t(1 + n % 255))
                                                   : vesk_base::testing::fixed_rsa_key(2048);
    it = made.emplace(std::pair{kind, n}, wt::tagged_device(std::move(key), 0x10000u + uint32_t(n))).first;
  }
  return it->second;
}

ZarvyError failed(const char* what, const ZarvyError& e) {
  return ZarvyError(e.code(), std::string(what) + ": " + e.to_string());
}

// Stacks never close: every caller stays open to the end of the run, as in a process that
// reaches many devices.
// The remote of a stream setup: b listens on vport 80 and confirms every stream with "ok".
void confirm_all(const std::shared_ptr<StreamListener>& listener) {
  std::weak_ptr<StreamListener> weak = listener;
  listener->next([weak](std::optional<PreAcceptedStream> s) {
    if (!s) return;
    s->stream.stream()->confirm(Bytes{'o', 'k'}, [](ZarvyResult<void>) {});
    if (auto l = weak.lock()) confirm_all(l);
  });
}

// What a setup of a way holds for the whole run: the remote b (listening on vport 80 for the
// stream setups), the doubles it is reached through, and b as the caller is given it.
struct Remote {
  std::shared_ptr<wt::SnDouble> sn;
  std::shared_ptr<wt::ProxyDouble> proxy;
  std::shared_ptr<Stack> b;
  Device b_known;  // b as a's stack is told of it, when it is told of it
  std::optional<StreamListenerGuard> listening;
};

// Every wait for something that fails, not for something slow: a loaded machine and 5% loss may
// take long, and a setup that gives up would end the run.
StackOpenParams params_of(const char* name, uint8_t loss) {
  StackOpenParams p = StackOpenParams::create(name);
  p.config.interface.udp.sim_loss_rate = loss;
  p.config.tunnel.container.connect_timeout = std::chrono::seconds(60);
  p.config.tunnel.container.udp_connect_timeout = std::chrono::seconds(60);
  p.config.stream.connect_timeout = std::chrono::seconds(60);
  return p;
}

using wt::tcp_of;

// The remote of one way. Proxy: b publishes only a blackhole as the super node knows it, and the
// proxy as its passive one. Reverse TCP, tunnel: b is known with no endpoint, only its super
// node; stream: b publishes a static WAN TCP endpoint, and it is b that connects to a first.
ZarvyResult<Remote> remote_of(Way way, Kind kind, bool stream, uint8_t loss, int n, const wt::Blackhole& dead_b) {
  Remote r;
  if (way == Way::SuperNode || way == Way::Proxy || (way == Way::Reverse && !stream)) {
    auto opened = wt::SnDouble::open(wt::secp_device(250, 250), {ep(Protocol::Udp, 3)});
    if (!opened) return failed("sn double", opened.error());
    r.sn = *opened;
  }
  StackOpenParams pb = params_of("b", loss);
  if (way == Way::Proxy) {
    auto opened = wt::ProxyDouble::open(wt::secp_device(251, 250), ep(Protocol::Udp, 5));
    if (!opened) return failed("proxy double", opened.error());
    r.proxy = *opened;
    pb.passive_pn = std::vector<Device>{r.proxy->device()};
    pb.known_device = std::vector<Device>{r.proxy->device()};
  }
  std::vector<Endpoint> b_eps;
  switch (way) {
    case Way::Udp: b_eps = {ep(Protocol::Udp, 2, EndpointScope::StaticWan), ep(Protocol::Tcp, 2)}; break;
    case Way::Tcp: b_eps = {ep(Protocol::Udp, 2), ep(Protocol::Tcp, 2, EndpointScope::StaticWan)}; break;
    case Way::Reverse:
      b_eps = stream ? std::vector<Endpoint>{ep(Protocol::Tcp, 2, EndpointScope::StaticWan)}
                     : std::vector<Endpoint>{ep(Protocol::Udp, 2)};
      break;
    case Way::SuperNode:
    case Way::Proxy: b_eps = {ep(Protocol::Udp, 2)}; break;
  }
  const TestDevice& tb = device(kind, n);
  auto b = wt::open_device(tb, b_eps, std::move(pb));
  if (!b) return failed("open b", b.error());
  r.b = *b;
  r.b_known = r.b->local_device();
  switch (way) {
    case Way::SuperNode: r.sn->add_device(r.b_known); break;
    case Way::Proxy:
      r.sn->add_device(wt::with_endpoints(r.b_known, tb, {dead_b.endpoint}));
      wt::learn_outer(*r.b);
      break;
    case Way::Reverse:
      if (!stream) {
        r.sn->add_device(r.b_known);
        r.b_known.mut_connect_info()->sn_list = {r.sn->id()};
        r.b_known = wt::with_endpoints(r.b_known, tb, {});
      }
      break;
    case Way::Udp:
    case Way::Tcp: break;
  }
  if (stream) {
    auto l = r.b->stream_manager()->listen(80);
    if (!l) return failed("listen", l.error());
    r.listening.emplace(std::move(*l));
    confirm_all(r.listening->listener());
  }
  return r;
}

// The caller of one setup, opened and prepared outside the timing: what it knows of b, and for
// the reverse ways the TCP tunnel between the two that has no remote endpoint to connect to.
struct Caller {
  std::shared_ptr<Stack> a;
  Device a_dead;  // the proxy way: a as b hears of it, at a blackhole only
  std::optional<TunnelGuard> b_to_a;
  std::shared_ptr<tcp::Tunnel> reverse;
};

ZarvyResult<Caller> caller_of(Way way, bool stream, uint8_t loss, const TestDevice& ta, const Remote& r,
                              const wt::Blackhole& dead_a) {
  Caller c;
  StackOpenParams pa = params_of("a", loss);
  std::vector<Endpoint> a_eps = {ep(Protocol::Udp, 1), ep(Protocol::Tcp, 1)};
  if (r.sn) pa.known_sn = std::vector<Device>{r.sn->device()};
  switch (way) {
    case Way::Udp:
    case Way::Tcp: pa.known_device = std::vector<Device>{r.b_known}; break;
    case Way::SuperNode: break;
    case Way::Proxy:
      pa.known_device = std::vector<Device>{r.proxy->device()};
      a_eps = {ep(Protocol::Udp, 1)};
      break;
    case Way::Reverse:
      pa.known_device = std::vector<Device>{r.b_known};
      if (stream) a_eps = {ep(Protocol::Tcp, 1, EndpointScope::StaticWan)};
      break;
  }
  auto a = wt::open_device(ta, a_eps, std::move(pa));
  if (!a) return failed("open a", a.error());
  c.a = *a;
  if (way == Way::Proxy) {
    wt::learn_outer(*c.a);
    c.a_dead = wt::with_endpoints(c.a->call_peer_info(), ta, {dead_a.endpoint});
  }
  if (way == Way::Reverse && stream) {
    // b once connected to a's listener: a's only tunnel to b is the connection b opened, so a
    // asks b over it to connect back for the stream.
    c.b_to_a.emplace(r.b->tunnel_manager()->create_container(c.a->local_device().desc));
    auto created = (*c.b_to_a)->container()->create_tunnel(EndpointPair(tcp_of(*r.b), tcp_of(*c.a)), ProxyType::none());
    if (!created) return failed("tunnel b to a", created.error());
    auto t = created->first.as<tcp::Tunnel>();
    if (!t) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel b to a is not TCP");
    auto connected = t->connect();
    if (!connected) return failed("tunnel b to a", connected.error());
    Stack& a = *c.a;
    const bool up = vesk_base::testing::eventually([&] {
      auto back = a.tunnel_manager()->container_of(r.b->local_id());
      return (*c.b_to_a)->container()->state().is_active() && back && (*back)->container()->state().is_active();
    });
    if (!up) return ZarvyError(ZarvyErrorCode::Timeout, "tunnel b to a never active");
  }
  return c;
}

// Whether `done` comes true within a minute, yielding meanwhile: long enough for a loaded
// machine at 5% loss, short enough that a setup that went wrong ends its benchmark.
template <class F>
bool spin_until(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// What the super node would forward to b for the call a's builder just made: the double answers
// the caller but does not forward (b does not listen for it), so the setup hands the call to b
// as its ping client would, the moment it is there. Proxy: a's call, once a has asked the proxy,
// as if the super node knew a only at a blackhole; reverse TCP: the double's own SnCalled with
// a's listener to connect back to.
ZarvyResult<void> forward_call(Way way, const Remote& r, const Caller& c,
                               const std::optional<protocol::SnCalled>& before) {
  std::optional<protocol::SnCalled> called;
  if (way == Way::Proxy) {
    auto asked = [&] {
      for (const auto& l : r.proxy->log()) {
        if (l.from == c.a->local_id()) return true;
      }
      return false;
    };
    if (!spin_until(asked)) return ZarvyError(ZarvyErrorCode::Timeout, "a never asked the proxy");
  }
  const bool made = spin_until([&] {
    called = r.sn->last_called();
    return called && (!before || called->seq != before->seq || called->payload != before->payload);
  });
  if (!made) return ZarvyError(ZarvyErrorCode::Timeout, "a never called b through the super node");
  if (way == Way::Proxy) {
    called = wt::forwarded_call_as(*r.b, *called, c.a_dead);
    if (!called) return ZarvyError(ZarvyErrorCode::InvalidData, "a's call does not open at b");
  }
  auto handed = r.b->tunnel_manager()->on_called(*called);
  if (!handed) return failed("on_called", handed.error());
  return {};
}

void builder_setup(benchmark::State& state, Way way, Kind kind, bool stream, uint8_t loss) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static int next = 1;
  // Blackholes at 127.0.0.6 and .7, bound for the run: where the proxy way's a and b are said to
  // be and nothing answers.
  wt::Blackhole dead_a(6), dead_b(7);
  const auto remote = remote_of(way, kind, stream, loss, next++, dead_b);
  if (!remote) {
    state.SkipWithError(remote.error().to_string().c_str());
    return;
  }
  const Remote& r = *remote;
  // A setup that fails ends the benchmark with its error instead of the run.
  auto skip = [&state](const ZarvyError& e) { state.SkipWithError(e.to_string().c_str()); };
  // The stream's tunnel is built by the stream's own connect, except on the reverse stream way,
  // whose tunnel b opened.
  const bool calls_through_sn = !stream && (way == Way::Proxy || way == Way::Reverse);
  const bool called_by_proxy = stream && way == Way::Proxy;
  vesk_base::set_key_op_observer(count_key_op);
  g_private_ops.store(0);
  for (auto _ : state) {
    g_timed.store(false);
    state.PauseTiming();
    const auto caller = caller_of(way, stream, loss, device(kind, next++), r, dead_a);
    if (!caller) {
      skip(caller.error());
      break;
    }
    const Caller& c = *caller;
    TunnelGuard g = c.a->tunnel_manager()->create_container(r.b_known.desc);
    auto container = g->container();
    std::shared_ptr<tcp::Tunnel> reverse;
    if (way == Way::Reverse && !stream) {
      // a's tunnel to b that knows no TCP endpoint of b, as one made for a connection b once
      // opened: the next package asks b through its super node to connect back.
      const Endpoint a_tcp = tcp_of(*c.a);
      auto created = container->create_tunnel(EndpointPair(a_tcp, Endpoint::default_tcp(a_tcp)), ProxyType::none());
      if (!created) {
        skip(failed("reverse tunnel", created.error()));
        break;
      }
      reverse = created->first.as<tcp::Tunnel>();
      if (!reverse || !reverse->pre_active(r.b_known.body->update_time)) {
        skip(ZarvyError(ZarvyErrorCode::ErrorState, "reverse tunnel not pre-active"));
        break;
      }
    }
    const bool direct = way == Way::Udp || way == Way::Tcp || way == Way::Reverse;
    BuildTunnelParams params{r.b_known.desc, std::nullopt, direct ? std::optional<Device>(r.b_known) : std::nullopt};
    const std::optional<protocol::SnCalled> before = r.sn ? r.sn->last_called() : std::nullopt;
    if (stream) {
      auto done = std::make_shared<std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>>>();
      auto established = done->get_future();
      state.ResumeTiming();
      g_timed.store(true);
      c.a->stream_manager()->connect(80, Bytes{'h', 'i'}, params,
                                     [done](ZarvyResult<std::shared_ptr<StreamContainer>> res) { done->set_value(std::move(res)); });
      if (called_by_proxy) {
        if (auto f = forward_call(way, r, c, before); !f) {
          // The stream's own connect time-out ends it; its answer is not awaited.
          skip(f.error());
          break;
        }
      }
      auto res = established.get();
      if (!res) {
        skip(failed("stream connect", res.error()));
        break;
      }
      continue;
    }
    state.ResumeTiming();
    g_timed.store(true);
    if (auto sent = container->build_send(wt::datagram(1), params, false); !sent) {
      skip(failed("build_send", sent.error()));
      break;
    }
    if (calls_through_sn) {
      if (auto f = forward_call(way, r, c, before); !f) {
        skip(f.error());
        break;
      }
    }
    auto active = [&] {
      return reverse ? reverse->state().is_active() && reverse->sequence().has_value() : container->state().is_active();
    };
    bool died = false;
    while (!active()) {
      if (container->state().is_dead()) {
        died = true;
        break;
      }
      std::this_thread::yield();
    }
    if (died) {
      skip(ZarvyError(ZarvyErrorCode::Failed, "the tunnel died"));
      break;
    }
  }
  g_timed.store(false);
  vesk_base::set_key_op_observer(nullptr);
  if (state.iterations() > 0) {
    state.counters["private_ops"] = double(g_private_ops.load()) / double(state.iterations());
  }
  state.SetItemsProcessed(state.iterations());
}

// The peer: a TLS 1.3 server on loopback answering one handshake per connection.
struct TlsServer {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  sockaddr_in addr{};
  std::thread thread;
  std::atomic<bool> stopping{false};

  explicit TlsServer(Kind kind) {
    // No tickets: the client's handshake is the whole exchange, as a tunnel's is.
    ctx = vesk_bench::tls13_server_context(kind == Kind::Rsa ? "RSA" : "EC");

    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 64) != 0) std::abort();
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    thread = std::thread([this] {
      while (true) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stopping.load()) {
          if (c >= 0) ::close(c);
          return;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          char b;
          (void)SSL_read(ssl, &b, 1);  // until the client closes
        }
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~TlsServer() {
    stopping.store(true);
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
    SSL_CTX_free(ctx);
  }
};

void tls_setup(benchmark::State& state, Kind kind) {
  TlsServer server(kind);
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.addr), sizeof(server.addr)) != 0) std::abort();
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) std::abort();
    state.PauseTiming();
    SSL_free(ssl);
    ::close(fd);
    state.ResumeTiming();
  }
  SSL_CTX_free(client);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kind == Kind::Rsa ? "peer: loopback TCP connect + TLS 1.3 handshake, RSA-2048 certificate"
                                   : "peer: loopback TCP connect + TLS 1.3 handshake, ECDSA P-256 certificate");
}

}  // namespace

// Each of our setups beside the peer with the same key kind, in one run: the ratio is ours/peer.
int main(int argc, char** argv) {
  struct Named {
    Way way;
    const char* name;
  };
  const Named ways[] = {{Way::Udp, "direct_udp"}, {Way::Tcp, "direct_tcp"}, {Way::SuperNode, "super_node"},
                        {Way::Proxy, "proxy"},    {Way::Reverse, "reverse_tcp"}};
  // 13/256: the 5% of every datagram each stack sends that it drops, handshakes included.
  for (uint8_t loss : {uint8_t{0}, uint8_t{13}}) {
    for (Kind kind : {Kind::Secp, Kind::Rsa}) {
      for (bool stream : {false, true}) {
        for (const Named& w : ways) {
          const std::string name = std::string(stream ? "BM_stream_setup_" : "BM_builder_setup_") +
                                   (kind == Kind::Secp ? "secp256k1_" : "rsa2048_") + w.name + (loss ? "_loss5" : "");
          const Way way = w.way;
          benchmark::RegisterBenchmark((name + "/ours").c_str(),
                                       [=](benchmark::State& s) { builder_setup(s, way, kind, stream, loss); })
              ->Iterations(kSetups)
              ->UseRealTime()
              ->Unit(benchmark::kMicrosecond);
          benchmark::RegisterBenchmark((name + "/peer").c_str(), [=](benchmark::State& s) { tls_setup(s, kind); })
              ->UseRealTime()
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
