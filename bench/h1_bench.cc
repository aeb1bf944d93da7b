// links: vesk_async_h1 vesk_async_h1_testing
// The HTTP/1.1 codec against its peers: head parsing alone; the message side of one served
// request without I/O (its head decoded into a request, an answer encoded into the bytes a
// server writes), with its allocations; keep-alive requests per second of a
// trivial server on this codec against nginx, driven by the same small client loop; a 256 MiB
// download by our client against curl from the same nginx.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

#include "alloc_counter.h"
#include "vesk_async_h1/client.h"
#include "vesk_async_h1/server/decode.h"
#include "vesk_async_h1/server/encode.h"
#include "vesk_async_h1/http/head_parser.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_runtime/runtime.h"

namespace {

using namespace vesk_async_h1;

const std::string kRequest =
    "GET /api/v1/objects/5aSixEKfzQU7ZJHSL3tK5pcfmQTwHVT7bbcLCDsLBzLw?range=0-8191 HTTP/1.1\r\n"
    "Host: 192.168.1.20:1325\r\n"
    "User-Agent: vesk-client/1.4.2\r\n"
    "Accept: application/octet-stream\r\n"
    "Accept-Encoding: identity\r\n"
    "Connection: keep-alive\r\n"
    "X-Request-Id: 7f3c2a9e-4b1d-4e8a-9c55-1a2b3c4d5e6f\r\n"
    "\r\n";

void BM_HeadParse_ours(benchmark::State& state) {
  std::array<HeadField, 128> slots;
  RequestHead head;
  for (auto _ : state) {
    ParseResult r = parse_request(kRequest, slots, head);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kRequest.size()));
  state.counters["head_bytes"] = double(kRequest.size());
}
BENCHMARK(BM_HeadParse_ours)->Name("BM_HeadParse/ours");

// What a server does for one request besides its I/O: the head wrk sends decoded into a
// request (URL, header map, framing), the request dropped, and a five-byte answer encoded into
// its head and body. Ours only: the peer's equivalent is inside nginx; the server benchmarks
// compare the whole.
void BM_MessageCycle_ours(benchmark::State& state) {
  const std::string head = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    {
      auto decoded = server::request_from_head(head);
      if (!decoded) {
        state.SkipWithError("head refused");
        return;
      }
      benchmark::DoNotOptimize(decoded->request.url.path().data());
    }
    Response res(200);
    res.set_body(Body::from_string("hello"));
    server::Encoder encoder(std::move(res), Method::Get);
    auto parts = encoder.in_memory_parts();
    benchmark::DoNotOptimize(parts);
  }
  report_allocs(state, "allocs_per_request", before);
}
BENCHMARK(BM_MessageCycle_ours)->Name("BM_MessageCycle/ours");

// A blocking keep-alive client: one request, then read until the whole answer (by its
// content-length) has arrived.
class LoadClient {
 public:
  explicit LoadClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~LoadClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool request() {
    static const std::string req = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    size_t have = 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buf_ + have, sizeof buf_ - have, 0);
      if (n <= 0) return false;
      have += size_t(n);
      std::string_view s(buf_, have);
      size_t end = s.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      size_t cl = s.find("ontent-Length: ");
      if (cl == std::string_view::npos) cl = s.find("ontent-length: ");
      size_t len = cl == std::string_view::npos ? 0 : size_t(std::atoi(buf_ + cl + 15));
      if (have >= end + 4 + len) return true;
    }
  }

 private:
  int fd_;
  bool ok_ = false;
  char buf_[4096];
};

void run_keep_alive(benchmark::State& state, uint16_t port) {
  LoadClient c(port);
  if (!c.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state)
    if (!c.request()) {
      state.SkipWithError("request failed");
      return;
    }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

struct Fixture {
  std::string root = testing::make_temp_dir();
  std::unique_ptr<testing::Nginx> nginx;
  std::unique_ptr<testing::LoopbackServer> ours;
  Fixture() {
    nginx = std::make_unique<testing::Nginx>(root);
    ours = std::make_unique<testing::LoopbackServer>([](Request) -> Task<Response> {
      Response r(200);
      r.set_body(Body::from_string("hello"));
      co_return r;
    });
  }
  ~Fixture() { testing::shell("rm -rf '" + root + "'"); }
  void make_big_file() {
    static bool made = false;
    if (made) return;
    made = true;
    // Written back and read once before either side is timed, so that neither download runs
    // while the kernel is still flushing the new file.
    testing::shell("head -c 268435456 /dev/zero > " + root + "/big.bin && sync && cat " + root + "/big.bin > /dev/null");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_KeepAlive_ours(benchmark::State& state) { run_keep_alive(state, fixture().ours->port()); }
void BM_KeepAlive_peer(benchmark::State& state) {
  state.SetLabel("peer: nginx serving the same answer, the same client loop");
  run_keep_alive(state, fixture().nginx->port()); }
BENCHMARK(BM_KeepAlive_ours)->Name("BM_KeepAlive/ours")->UseRealTime();
BENCHMARK(BM_KeepAlive_peer)->Name("BM_KeepAlive/peer")->UseRealTime();

constexpr int64_t kBig = 256ll << 20;

Task<ZarvyResult<uint64_t>> download(uint16_t port) {
  VESK_CO_TRY(auto s, co_await connect_tcp("127.0.0.1", port));
  auto r = co_await client::connect(s, Request(Method::Get, Url::parse("http://127.0.0.1:" + std::to_string(port) + "/big.bin").value()));
  if (!r) co_return r.error().into_zarvy();
  auto buf = std::make_unique<uint8_t[]>(1 << 16);
  uint64_t total = 0;
  for (;;) {
    VESK_CO_TRY(size_t n, co_await r->body.read(MutByteSpan(buf.get(), 1 << 16)));
    if (n == 0) co_return total;
    total += n;
  }
}

// Each side is timed over its own transfer (connection included) and not over the start of a
// process: ours around the exchange, curl by its own time_total. Repeated, and the median taken.
void BM_Download_ours(benchmark::State& state) {
  fixture().make_big_file();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = vesk_runtime::block_on(download(fixture().nginx->port()));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!r || *r != uint64_t(kBig)) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}
void BM_Download_peer(benchmark::State& state) {
  state.SetLabel("peer: curl -o /dev/null from the same nginx, timed by its own time_total");
  fixture().make_big_file();
  std::string timing = fixture().root + "/curl_time";
  std::string cmd = "curl -sS -o /dev/null -w '%{time_total}' http://127.0.0.1:" +
                    std::to_string(fixture().nginx->port()) + "/big.bin > " + timing;
  for (auto _ : state) {
    if (testing::shell(cmd) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    std::ifstream in(timing);
    double seconds = 0;
    if (!(in >> seconds) || seconds <= 0) {
      state.SkipWithError("no curl timing");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_Download_ours)->Name("BM_Download/ours")->UseManualTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download_peer)->Name("BM_Download/peer")->UseManualTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
