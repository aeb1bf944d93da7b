// links: vesk_wuq vesk_wuq_testing vesk_base_testing OpenSSL::SSL OpenSSL::Crypto
// Time from a first datagram to an Active tunnel through the stack's own connect builders, and
// from a stream connect on a virtual port to the established stream (question carried, the
// listener's answer confirmed), between two stacks opened for real on loopback, per way: direct
// UDP and direct TCP (the remote publishes a static WAN endpoint of that kind only) and through
// the super-node double (the caller knows nothing of the remote but what the super node
// answers), for secp256k1 and RSA-2048 devices. Each setup is from scratch: a caller stack of its
// own with a device of its own, opened outside the timing, so the stream's tunnel is built with
// it. Beside it, the peer: a loopback TCP connect plus a TLS 1.3
// handshake (client side done) with a key of the same kind: RSA-2048, and ECDSA P-256 for
// secp256k1, which TLS 1.3 does not offer.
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

#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/listener.h"
#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/container.h"
#include "vesk_wuq/tunnel/manager.h"

namespace {

using namespace vesk_wuq;
using vesk_base::Endpoint;
using vesk_base::EndpointScope;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::TestDevice;

constexpr int kSetups = 20;

Endpoint ep(Protocol p, uint8_t last, EndpointScope scope = EndpointScope::Lan) {
  Endpoint e(p, IpAddr::v4({127, 0, 0, last}), 0);
  e.set_scope(scope);
  return e;
}

enum class Way { Udp, Tcp, SuperNode };
enum class Kind { Secp, Rsa };

// Devices are made once per kind and number, outside every timing: RSA-2048 keys take long.
const TestDevice& device(Kind kind, int n) {
  static std::map<std::pair<Kind, int>, TestDevice> made;
  auto it = made.find({kind, n});
  if (it == made.end()) {
    TestDevice d = kind == Kind::Secp ? testing::secp_device(uint8_t(n), uint8_t(n >> 8))
                                      : testing::rsa_device(2048, uint8_t(n));
    it = made.emplace(std::pair{kind, n}, std::move(d)).first;
  }
  return it->second;
}

std::shared_ptr<Stack> open(const TestDevice& t, std::vector<Endpoint> eps, StackOpenParams params) {
  Device d = t.device;
  d.mut_connect_info()->endpoints = std::move(eps);
  auto opened = Stack::open(d, t.key, std::move(params));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    std::abort();
  }
  return *opened;
}

protocol::Datagram first_datagram() {
  protocol::Datagram d;
  d.to_vport = 7;
  d.data = {1};
  return d;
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

void builder_setup(benchmark::State& state, Way way, Kind kind, bool stream) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static int next = 1;
  std::shared_ptr<testing::SnDouble> sn;
  if (way == Way::SuperNode) {
    auto opened = testing::SnDouble::open(testing::secp_device(250, 250), {ep(Protocol::Udp, 3)});
    if (!opened) std::abort();
    sn = *opened;
  }
  std::vector<Endpoint> b_eps;
  switch (way) {
    case Way::Udp: b_eps = {ep(Protocol::Udp, 2, EndpointScope::StaticWan), ep(Protocol::Tcp, 2)}; break;
    case Way::Tcp: b_eps = {ep(Protocol::Udp, 2), ep(Protocol::Tcp, 2, EndpointScope::StaticWan)}; break;
    case Way::SuperNode: b_eps = {ep(Protocol::Udp, 2)}; break;
  }
  auto b = open(device(kind, next++), b_eps, StackOpenParams::create("b"));
  if (sn) sn->add_device(b->local_device());
  std::optional<StreamListenerGuard> listening;
  if (stream) {
    auto l = b->stream_manager()->listen(80);
    if (!l) std::abort();
    listening.emplace(std::move(*l));
    confirm_all(listening->listener());
  }
  for (auto _ : state) {
    state.PauseTiming();
    StackOpenParams pa = StackOpenParams::create("a");
    if (sn) {
      pa.known_sn = std::vector<Device>{sn->device()};
    } else {
      pa.known_device = std::vector<Device>{b->local_device()};
    }
    auto a = open(device(kind, next++), {ep(Protocol::Udp, 1), ep(Protocol::Tcp, 1)}, std::move(pa));
    TunnelGuard g = a->tunnel_manager()->create_container(b->local_device().desc);
    auto container = g->container();
    BuildTunnelParams params{b->local_device().desc, std::nullopt,
                             sn ? std::nullopt : std::optional<Device>(b->local_device())};
    if (stream) {
      auto done = std::make_shared<std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>>>();
      auto established = done->get_future();
      state.ResumeTiming();
      a->stream_manager()->connect(80, Bytes{'h', 'i'}, params,
                                   [done](ZarvyResult<std::shared_ptr<StreamContainer>> r) { done->set_value(std::move(r)); });
      auto r = established.get();
      if (!r) {
        std::fprintf(stderr, "stream connect: %s\n", r.error().to_string().c_str());
        std::abort();
      }
      continue;
    }
    state.ResumeTiming();
    if (!container->build_send(first_datagram(), params, false)) std::abort();
    while (!container->state().is_active()) {
      if (container->state().is_dead()) {
        std::fprintf(stderr, "the tunnel died\n");
        std::abort();
      }
      std::this_thread::yield();
    }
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
    EVP_PKEY* key = kind == Kind::Rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    if (!key || !cert) std::abort();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) == 0) std::abort();
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // No tickets: the client's handshake is the whole exchange, as a tunnel's is.
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) std::abort();
    X509_free(cert);
    EVP_PKEY_free(key);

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

void BM_builder_udp_secp_ours(benchmark::State& s) { builder_setup(s, Way::Udp, Kind::Secp, false); }
void BM_stream_udp_secp_ours(benchmark::State& s) { builder_setup(s, Way::Udp, Kind::Secp, true); }
void BM_builder_tcp_secp_ours(benchmark::State& s) { builder_setup(s, Way::Tcp, Kind::Secp, false); }
void BM_stream_tcp_secp_ours(benchmark::State& s) { builder_setup(s, Way::Tcp, Kind::Secp, true); }
void BM_builder_sn_secp_ours(benchmark::State& s) { builder_setup(s, Way::SuperNode, Kind::Secp, false); }
void BM_stream_sn_secp_ours(benchmark::State& s) { builder_setup(s, Way::SuperNode, Kind::Secp, true); }
void BM_builder_udp_rsa_ours(benchmark::State& s) { builder_setup(s, Way::Udp, Kind::Rsa, false); }
void BM_stream_udp_rsa_ours(benchmark::State& s) { builder_setup(s, Way::Udp, Kind::Rsa, true); }
void BM_builder_tcp_rsa_ours(benchmark::State& s) { builder_setup(s, Way::Tcp, Kind::Rsa, false); }
void BM_stream_tcp_rsa_ours(benchmark::State& s) { builder_setup(s, Way::Tcp, Kind::Rsa, true); }
void BM_builder_sn_rsa_ours(benchmark::State& s) { builder_setup(s, Way::SuperNode, Kind::Rsa, false); }
void BM_stream_sn_rsa_ours(benchmark::State& s) { builder_setup(s, Way::SuperNode, Kind::Rsa, true); }
void BM_secp_peer(benchmark::State& s) { tls_setup(s, Kind::Secp); }
void BM_rsa_peer(benchmark::State& s) { tls_setup(s, Kind::Rsa); }

}  // namespace

BENCHMARK(BM_builder_udp_secp_ours)->Name("BM_builder_setup_secp256k1_direct_udp/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_secp_peer)->Name("BM_builder_setup_secp256k1_direct_udp/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stream_udp_secp_ours)->Name("BM_stream_setup_secp256k1_direct_udp/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_secp_peer)->Name("BM_stream_setup_secp256k1_direct_udp/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_builder_tcp_secp_ours)->Name("BM_builder_setup_secp256k1_direct_tcp/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_secp_peer)->Name("BM_builder_setup_secp256k1_direct_tcp/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stream_tcp_secp_ours)->Name("BM_stream_setup_secp256k1_direct_tcp/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_secp_peer)->Name("BM_stream_setup_secp256k1_direct_tcp/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_builder_sn_secp_ours)->Name("BM_builder_setup_secp256k1_super_node/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_secp_peer)->Name("BM_builder_setup_secp256k1_super_node/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stream_sn_secp_ours)->Name("BM_stream_setup_secp256k1_super_node/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_secp_peer)->Name("BM_stream_setup_secp256k1_super_node/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_builder_udp_rsa_ours)->Name("BM_builder_setup_rsa2048_direct_udp/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_peer)->Name("BM_builder_setup_rsa2048_direct_udp/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stream_udp_rsa_ours)->Name("BM_stream_setup_rsa2048_direct_udp/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_peer)->Name("BM_stream_setup_rsa2048_direct_udp/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_builder_tcp_rsa_ours)->Name("BM_builder_setup_rsa2048_direct_tcp/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_peer)->Name("BM_builder_setup_rsa2048_direct_tcp/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stream_tcp_rsa_ours)->Name("BM_stream_setup_rsa2048_direct_tcp/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_peer)->Name("BM_stream_setup_rsa2048_direct_tcp/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_builder_sn_rsa_ours)->Name("BM_builder_setup_rsa2048_super_node/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_peer)->Name("BM_builder_setup_rsa2048_super_node/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stream_sn_rsa_ours)->Name("BM_stream_setup_rsa2048_super_node/ours")->Iterations(kSetups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_peer)->Name("BM_stream_setup_rsa2048_super_node/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
