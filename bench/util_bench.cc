// links: vesk_util
// Keep-alive requests per second of the HTTP server frame (one trivial route) against nginx
// giving the same answer from memory ("return 200" of the same bytes), each with one worker,
// both driven by the same wrk run on loopback.
// Each case runs once; its iteration time is the time per request (1 / requests per second),
// so the ours/peer time ratio is the inverse of the throughput ratio.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/interface/http_tcp_listener.h"
#include "vesk_util/util/process_util.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace fs = std::filesystem;
using vesk_util::Method;

constexpr int kConnections = 32;
const char* duration_text() {
  const char* d = std::getenv("VESK_BENCH_HTTP_SECONDS");
  return d ? d : "3";
}

std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Runs wrk against the URL; requests per second, or 0 when wrk fails.
double run_wrk(const std::string& url, const fs::path& dir) {
  fs::path out = dir / "wrk.txt";
  fs::remove(out);
  auto child = vesk_util::spawn_process({.program = "/usr/bin/wrk",
                                          .args = {"-t2", "-c" + std::to_string(kConnections),
                                                   std::string("-d") + duration_text() + "s", url},
                                          .output_file = out});
  if (!child || !child->wait()) return 0;
  std::string text = read(out);
  size_t at = text.find("Requests/sec:");
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 13);
}

void report(benchmark::State& state, double rps) {
  if (rps <= 0) {
    state.SkipWithError("wrk gave no figure (is wrk installed?)");
    return;
  }
  state.SetIterationTime(1.0 / rps);
  state.counters["req_per_s"] = rps;
}

fs::path temp_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

constexpr const char* kHello = "hello, world\n";

// Whether something accepts on the loopback port, tried for up to ten seconds.
bool wait_for_port(uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void BM_http_keepalive_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Warn);  // request records off
  // One worker, as nginx has one worker process below; fixed before the runtime's first use,
  // which later repetitions find already running with it.
  static const bool one_worker = vesk_runtime::set_worker_threads(1).has_value();
  if (!one_worker) {
    state.SkipWithError("the runtime already runs");
    return;
  }
  state.SetLabel("ours: the routing server with one runtime worker");
  fs::path dir = temp_dir("vesk_bench_ours_");
  vesk_util::RoutingServer s = vesk_util::HttpServer::new_server();
  s.at(Method::Get, "/", [](vesk_util::HttpRequest) -> vesk_util::Task<vesk_util::Response> {
    vesk_util::Response r(200);
    r.set_body(vesk_async_h1::Body::from_string(kHello));
    co_return r;
  });
  vesk_util::HttpTcpListener listener(*vesk_base::SocketAddr::parse("127.0.0.1:0"), vesk_util::HttpServer(std::move(s)));
  auto started = vesk_runtime::block_on(listener.start());
  if (!started) {
    state.SkipWithError("listener did not start");
    return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(listener.local_addr().port()) + "/";
  for (auto _ : state) report(state, run_wrk(url, dir));
  fs::remove_all(dir);
}

void BM_http_keepalive_peer(benchmark::State& state) {
  fs::path dir = temp_dir("vesk_bench_nginx_");
  state.SetLabel("peer: nginx, one worker process, return 200 of the same bytes from memory");
  fs::create_directories(dir / "logs");
  uint16_t port = free_port();
  std::ofstream(dir / "nginx.conf") << "daemon off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
                                    << ";\nerror_log " << (dir / "logs/error.log").string()
                                    << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                                    << "  keepalive_requests 1000000;\n  default_type text/plain;\n"
                                    << "  server {\n    listen 127.0.0.1:" << port
                                    << ";\n    location / { return 200 \"hello, world\\n\"; }\n  }\n}\n";
  auto nginx = vesk_util::spawn_process(
      {.program = "/usr/sbin/nginx", .args = {"-p", dir.string(), "-c", (dir / "nginx.conf").string()}});
  if (!nginx) {
    state.SkipWithError("nginx did not start");
    return;
  }
  if (!wait_for_port(port)) {
    (void)nginx->kill(15);
    (void)nginx->wait();
    state.SkipWithError("nginx did not listen");
    return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (auto _ : state) report(state, run_wrk(url, dir));
  (void)nginx->kill(15);
  (void)nginx->wait();
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_http_keepalive_ours)->Name("BM_http_keepalive/ours")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_http_keepalive_peer)->Name("BM_http_keepalive/peer")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
