// links: vesk_util vesk_async_h1 vesk_async_h1_testing vesk_runtime
// Keep-alive serving under wrk, like with like: our server (the bare codec server, and the
// routed frame with its listener) against nginx, both answering GET /hello with the same five
// bytes from memory, each alone in turn on the same cores, driven by wrk on other cores at 16,
// 128 and 512 connections. Two settings: one core (one runtime worker; nginx with one worker
// process) and all cores (a worker per processor this process may run on, as many nginx
// workers, wrk beside them). Each run is one wrk run; its time per request (1 / requests per
// second) is the benchmark's time, so the ratio script compares throughput, and p99 latency is
// a counter, with the server's CPU time (user and system) and allocations per request.
//   VESK_LOAD_SECONDS (default 3), VESK_LOAD_SERVER_CPU and VESK_LOAD_WRK_CPUS choose the run
//   length and the one-core cases' cores. Those default to the cores of BENCH_CPUS (a taskset
//   list, as scripts/bench.sh takes it), else to the ones this process may run on: the server
//   on the first, wrk on the next two.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "process_cpu.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/interface/http_server.h"
#include "vesk_util/interface/http_tcp_listener.h"

namespace {

using namespace vesk_async_h1;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string env_or(const char* name, const std::string& fallback) { return env_or(name, fallback.c_str()); }

// The cores of BENCH_CPUS ("0-3", "1,4,6-7"), else those of this process's affinity mask, in
// order.
std::vector<int> bench_cores() {
  std::vector<int> cores;
  const std::string list = env_or("BENCH_CPUS", "");
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    const size_t dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last && c < CPU_SETSIZE; ++c) cores.push_back(c);
    at = end + 1;
  }
  if (!cores.empty()) return cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cores.push_back(c);
    }
  }
  if (cores.empty()) cores.push_back(0);
  return cores;
}

// The one-core server's core, and wrk's beside it (the server's own when the set has one).
std::string server_cpu() { return env_or("VESK_LOAD_SERVER_CPU", std::to_string(bench_cores().front())); }
std::string wrk_cpus() {
  const std::vector<int> cores = bench_cores();
  std::string list;
  for (size_t i = 1; i < cores.size() && i <= 2; ++i) list += (list.empty() ? "" : ",") + std::to_string(cores[i]);
  return env_or("VESK_LOAD_WRK_CPUS", list.empty() ? std::to_string(cores.front()) : list);
}

enum class Kind { Bare, Routed };

Task<Response> hello() {
  Response r(200);
  r.set_body(Body::from_string("hello"));
  co_return r;
}

// Our server in a child process, pinned (one core) or not (all cores). The parent asks it for
// its allocation count by writing a byte to `ask`; it answers on `tell`.
struct Ours {
  pid_t pid = -1;
  uint16_t port = 0;
  int ask = -1;
  int tell = -1;
  uint64_t allocs() const {
    uint64_t v = 0;
    char c = 0;
    if (::write(ask, &c, 1) != 1 || ::read(tell, &v, sizeof v) != sizeof v) return 0;
    return v;
  }
};

Ours start_ours(Kind kind, bool one_core) {
  int fds[2], ask[2], tell[2];
  if (::pipe(fds) != 0 || ::pipe(ask) != 0 || ::pipe(tell) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::close(ask[1]);
    ::close(tell[0]);
    // wrk ends its connections with a reset, which the listener logs at warn level each.
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    if (one_core) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(std::atoi(server_cpu().c_str()), &set);
      ::sched_setaffinity(0, sizeof set, &set);  // inherited by the runtime's threads
      (void)vesk_runtime::set_worker_threads(1);
    }
    uint16_t port = 0;
    std::unique_ptr<testing::LoopbackServer> bare;
    std::unique_ptr<vesk_util::HttpTcpListener> routed;
    if (kind == Kind::Bare) {
      bare = std::make_unique<testing::LoopbackServer>([](Request&&) { return hello(); });
      port = bare->port();
    } else {
      vesk_util::RoutingServer s = vesk_util::HttpServer::new_server();
      s.at(Method::Get, "/hello", [](vesk_util::HttpRequest&&) { return hello(); });
      routed = std::make_unique<vesk_util::HttpTcpListener>(*vesk_base::SocketAddr::parse("127.0.0.1:0"),
                                                            vesk_util::HttpServer(std::move(s)));
      if (!vesk_runtime::block_on(routed->start())) ::_exit(1);
      port = routed->local_addr().port();
    }
    (void)!::write(fds[1], &port, sizeof port);
    for (;;) {
      char c;
      if (::read(ask[0], &c, 1) != 1) ::_exit(0);
      uint64_t v = g_allocs.load();
      (void)!::write(tell[1], &v, sizeof v);
    }
  }
  ::close(fds[1]);
  ::close(ask[0]);
  ::close(tell[1]);
  Ours o;
  o.pid = pid;
  o.ask = ask[1];
  o.tell = tell[0];
  if (::read(fds[0], &o.port, sizeof o.port) != sizeof o.port) o.port = 0;
  ::close(fds[0]);
  return o;
}

struct WrkResult {
  double rps = 0;
  double p99_us = 0;
  double requests = 0;
};

double to_us(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.find("us") != std::string::npos) return x;
  if (v.find("ms") != std::string::npos) return x * 1e3;
  if (v.find('s') != std::string::npos) return x * 1e6;
  return x;
}

WrkResult run_wrk(uint16_t port, int connections, bool one_core) {
  std::string seconds = env_or("VESK_LOAD_SECONDS", "3");
  std::string pin = one_core ? "taskset -c " + wrk_cpus() + " " : "";
  std::string cmd = pin + "wrk -t2 -c" + std::to_string(connections) + " -d" + seconds +
                    "s --latency http://127.0.0.1:" + std::to_string(port) + "/hello 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.find("Requests/sec:") != std::string::npos) r.rps = std::atof(s.substr(s.find(':') + 1).c_str());
    if (s.find(" requests in ") != std::string::npos) r.requests = std::atof(s.c_str());
    size_t at = s.find("99%");
    if (at != std::string::npos) {
      std::string v = s.substr(at + 3);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r\n") + 1);
      r.p99_us = to_us(v);
    }
  }
  ::pclose(p);
  return r;
}

// One wrk run against the server process `pid`, with its CPU time per request where that one
// process does all the serving (not nginx's master with its workers); `allocs` gives the
// server's allocation count (ours only).
template <class Allocs>
void measure(benchmark::State& state, pid_t pid, bool whole_cpu, uint16_t port, bool one_core, Allocs&& allocs) {
  auto [u0, s0] = cpu_us(pid);
  std::optional<uint64_t> a0 = allocs();
  WrkResult r = run_wrk(port, int(state.range(0)), one_core);
  auto [u1, s1] = cpu_us(pid);
  std::optional<uint64_t> a1 = allocs();
  if (r.rps <= 0) {
    state.SkipWithError("wrk gave no result");
    return;
  }
  state.SetIterationTime(1.0 / r.rps);
  state.counters["rps"] = r.rps;
  state.counters["p99_us"] = r.p99_us;
  if (r.requests > 0 && whole_cpu) {
    state.counters["user_us_per_req"] = (u1 - u0) / r.requests;
    state.counters["sys_us_per_req"] = (s1 - s0) / r.requests;
  }
  if (r.requests > 0 && a0 && a1) state.counters["allocs_per_req"] = double(*a1 - *a0) / r.requests;
}

void BM_ours(benchmark::State& state, Kind kind, bool one_core) {
  Ours ours = start_ours(kind, one_core);
  if (ours.pid <= 0 || ours.port == 0) {
    state.SkipWithError("server did not start");
    return;
  }
  for (auto _ : state)
    measure(state, ours.pid, true, ours.port, one_core, [&] { return std::optional<uint64_t>(ours.allocs()); });
  ::kill(ours.pid, SIGKILL);
  ::waitpid(ours.pid, nullptr, 0);
  ::close(ours.ask);
  ::close(ours.tell);
}

void BM_peer(benchmark::State& state, bool one_core) {
  state.SetLabel(one_core ? "peer: nginx, one worker process, the same five bytes from memory"
                          : "peer: nginx, a worker process per processor, the same five bytes from memory");
  std::string root = testing::make_temp_dir();
  testing::NginxOptions o;
  // As many workers as ours, which follows the processors this process may run on.
  o.workers = one_core ? 1 : int(vesk_runtime::processor_count());
  o.worker_connections = 4096;
  if (one_core) o.cpus = server_cpu();
  {
    testing::Nginx nginx(root, {}, {}, o);
    if (!nginx.ok()) {
      state.SkipWithError("nginx did not start");
    } else {
      for (auto _ : state)
        measure(state, nginx.pid(), one_core, nginx.port(), one_core, [] { return std::optional<uint64_t>(); });
    }
  }
  testing::shell("rm -rf '" + root + "'");
}

void one_core_bare_ours(benchmark::State& s) { BM_ours(s, Kind::Bare, true); }
void one_core_routed_ours(benchmark::State& s) { BM_ours(s, Kind::Routed, true); }
void one_core_peer(benchmark::State& s) { BM_peer(s, true); }
void all_cores_bare_ours(benchmark::State& s) { BM_ours(s, Kind::Bare, false); }
void all_cores_routed_ours(benchmark::State& s) { BM_ours(s, Kind::Routed, false); }
void all_cores_peer(benchmark::State& s) { BM_peer(s, false); }

#define VESK_LOAD(fn, name) \
  BENCHMARK(fn)->Name(name)->Arg(16)->Arg(128)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond)

VESK_LOAD(one_core_bare_ours, "BM_one_core_bare/ours");
VESK_LOAD(one_core_peer, "BM_one_core_bare/peer");
VESK_LOAD(one_core_routed_ours, "BM_one_core_routed/ours");
VESK_LOAD(one_core_peer, "BM_one_core_routed/peer");
VESK_LOAD(all_cores_bare_ours, "BM_all_cores_bare/ours");
VESK_LOAD(all_cores_peer, "BM_all_cores_bare/peer");
VESK_LOAD(all_cores_routed_ours, "BM_all_cores_routed/ours");
VESK_LOAD(all_cores_peer, "BM_all_cores_routed/peer");

}  // namespace

BENCHMARK_MAIN();
