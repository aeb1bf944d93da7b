// The bind service's GET /check (the token-checking listener: Host and token checks, the
// counters and the JSON answer) under wrk, beside nginx answering the same bytes from memory.
// Both servers run on the first core the program may use, one at a time, and wrk on the next
// two (run it as `taskset -c 5-7 control_bench`): the load of the machine moves, so the two
// are measured in rounds, alternating which goes first, and each is given by its median.
// Beside them, in the same rounds: the listener and router with a fixed answer, and the codec's
// server alone (counters bare_* and h1_*), so the costs of each layer show. Also the resident
// memory each server adds for 1,000 idle connections. Ours run in this process, so their
// allocations per request are counted too.
// links: qor_control
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alloc_counter.h"
#include "process_cpu.h"
#include "qor_control/device_info.h"
#include "qor_control/interface.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_async_h1/server.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/interface/http_tcp_listener.h"

namespace {

using namespace qor_control;
namespace fs = std::filesystem;


std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// One GET to the port, the body of the answer.
std::string fetch_body(uint16_t port, const std::string& target) {
  return run("curl -s 'http://127.0.0.1:" + std::to_string(port) + target + "'");
}

struct Fixture {
  fs::path root;
  std::optional<Controller> controller;
  std::optional<ControlInterface> service;
  // The same listener and server frame answering /check with fixed bytes: what the service
  // costs beyond them.
  std::optional<vesk_util::HttpTcpListener> bare;
  uint16_t port = 0;
  uint16_t bare_port = 0;
  std::string target;
  pid_t nginx = -1;
  uint16_t nginx_port = 0;

  // Run before wrk: pins it to the cores after the servers' one.
  std::string client_prefix;

  Fixture() {
    pin_cores();
    vesk_base::log::set_max_level(vesk_base::log::Level::Off);
    (void)vesk_runtime::set_worker_threads(1);
    char tmpl[] = "/tmp/vesk_control_bench_XXXXXX";
    root = ::mkdtemp(tmpl);
    ControllerOptions co;
    co.desc_dir = root / "etc" / "desc";
    co.device_info = [] { return DeviceInfoGen::gen(); };
    controller.emplace(Controller::create(std::move(co)));
    ControlInterfaceParam p;
    p.mode = 2;
    p.tcp_host = ControlTCPHost{ControlTCPHost::Kind::Default, vesk_base::IpAddr::v4({127, 0, 0, 1})};
    p.token_dir = root / "data";
    p.max_connections = 4096;
    static std::ostringstream sink;
    p.out = &sink;
    service.emplace(std::move(p), *controller);
    (void)vesk_runtime::block_on(service->start());
    port = service->listen_addrs()[0].port();
    target = "/check?access_token=" + *service->get_access_info().access_token;
    // One check first, so that the counters hold the one caller wrk will be.
    std::string body = fetch_body(port, target);
    start_bare(body);
    start_h1(body);
    start_nginx(body);
  }
  ~Fixture() {
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The first allowed core for this process (and so its server thread and nginx), the next
  // two for wrk; with a single core allowed everything shares it.
  void pin_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.size() < 2) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[0], &one);
    ::sched_setaffinity(0, sizeof one, &one);
    client_prefix = "taskset -c " + std::to_string(cpus[1]);
    if (cpus.size() > 2) client_prefix += "," + std::to_string(cpus[2]);
    client_prefix += " ";
  }

  void start_bare(const std::string& body) {
    vesk_util::RoutingServer s = vesk_util::HttpServer::new_server();
    s.at(vesk_async_h1::Method::Get, "/check", [body](vesk_util::HttpRequest) -> vesk_util::Task<vesk_async_h1::Response> {
      vesk_async_h1::Response r(200);
      r.headers.insert("content-type", "text/plain;charset=utf-8");
      // Built where a body text that went before lay, as the service builds its answer.
      std::string text = vesk_async_h1::Body::reusable_text();
      text.assign(body);
      r.set_body(vesk_async_h1::Body::from_string(std::move(text)));
      co_return r;
    });
    bare.emplace(vesk_base::SocketAddr(vesk_base::IpAddr::v4({127, 0, 0, 1}), 0), vesk_util::HttpServer(std::move(s)),
                 vesk_util::HttpListenerOptions{.max_connections = 4096});
    (void)vesk_runtime::block_on(bare->start());
    bare_port = bare->local_addr().port();
  }

  // The HTTP codec's server alone on a plain accept loop, answering the same bytes: with the
  // bare server above, it splits what a check costs between the codec, the listener and
  // router, and the service.
  uint16_t h1_port = 0;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acc;
  void start_h1(const std::string& body) {
    using tcp = boost::asio::ip::tcp;
    acc = std::make_shared<tcp::acceptor>(vesk_runtime::executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    h1_port = acc->local_endpoint().port();
    auto loop = [](std::shared_ptr<tcp::acceptor> a, std::string body) -> vesk_runtime::Task<void> {
      for (;;) {
        tcp::socket s = co_await a->async_accept(boost::asio::use_awaitable);
        auto stream = vesk_async_h1::make_tcp_stream(std::move(s));
        vesk_async_h1::RequestHandler h = [body](vesk_async_h1::Request) -> vesk_runtime::Task<vesk_async_h1::Response> {
          vesk_async_h1::Response r(200);
          r.headers.insert("content-type", "text/plain;charset=utf-8");
          std::string text = vesk_async_h1::Body::reusable_text();
          text.assign(body);
          r.set_body(vesk_async_h1::Body::from_string(std::move(text)));
          co_return r;
        };
        auto conn = [](std::shared_ptr<vesk_async_h1::AsyncStream> st, vesk_async_h1::RequestHandler h) -> vesk_runtime::Task<void> {
          auto t = vesk_async_h1::accept_with_opts(st, std::move(h), vesk_async_h1::ServerOptions{});
          (void)co_await std::move(t);
        };
        vesk_runtime::spawn_on(vesk_runtime::executor(), conn(stream, std::move(h)));
      }
    };
    vesk_runtime::spawn_on(vesk_runtime::executor(), loop(acc, body));
  }

  void start_nginx(const std::string& body) {
    nginx_port = free_port();
    fs::path dir = root / "nginx";
    fs::create_directories(dir);
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
         << "error_log " << dir.string() << "/error.log;\npid " << dir.string() << "/nginx.pid;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  client_body_temp_path " << dir.string()
         << "/body;\n"
         << "  server { listen 127.0.0.1:" << nginx_port << "; location = /check { default_type \"text/plain;charset=utf-8\"; "
         << "return 200 '" << body << "'; } }\n}\n";
    conf.close();
    pid_t pid = ::fork();
    if (pid == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    nginx = pid;
    for (int i = 0; i < 200; ++i) {
      int fd = connect_to(nginx_port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      ::usleep(20000);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One wrk run: requests per second (0 when wrk did not run) and the server's CPU time per
// request, user and system, in microseconds.
struct WrkRun {
  double rps = 0, user_us = 0, sys_us = 0, allocs = 0, p99_us = 0;
};

// wrk's latency text ("1.23ms", "870.00us", "1.01s") in microseconds.
double latency_us(std::string_view v) {
  double x = std::strtod(std::string(v).c_str(), nullptr);
  if (v.find("us") != std::string_view::npos) return x;
  if (v.find("ms") != std::string_view::npos) return x * 1e3;
  if (v.find('s') != std::string_view::npos) return x * 1e6;
  return x;
}

WrkRun wrk_run(pid_t server, uint16_t port, const std::string& target) {
  auto [u0, s0] = cpu_us(server);
  const uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
  std::string out = run(fixture().client_prefix + "wrk -t2 -c32 -d3s --latency 'http://127.0.0.1:" +
                        std::to_string(port) + target + "' 2>&1");
  auto [u1, s1] = cpu_us(server);
  const uint64_t a1 = g_allocs.load(std::memory_order_relaxed);
  WrkRun r;
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) return r;
  r.rps = std::strtod(out.c_str() + at + 13, nullptr);
  // "     99%    1.23ms" in the latency distribution.
  if (auto p99 = out.find(" 99%"); p99 != std::string::npos) {
    size_t from = out.find_first_not_of(" \t", p99 + 4);
    size_t to = out.find_first_of(" \t\r\n", from);
    if (from != std::string::npos) r.p99_us = latency_us(std::string_view(out).substr(from, to - from));
  }
  // "  123456 requests in 3.00s, ..."
  auto req = out.find(" requests in ");
  if (req != std::string::npos) {
    auto start = out.rfind('\n', req);
    double n = std::strtod(out.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr);
    if (n > 0) {
      r.user_us = (u1 - u0) / n;
      r.sys_us = (s1 - s0) / n;
      // Counted in this process: meaningful for our servers only.
      r.allocs = double(a1 - a0) / n;
    }
  }
  return r;
}

constexpr int kRounds = 3;

// Every round of both servers, measured once for the pair of benchmarks: round i runs ours
// first when i is even, nginx first when it is odd.
struct Rounds {
  std::vector<WrkRun> ours, peer, bare, h1;
  template <class F>
  static double median(const std::vector<WrkRun>& runs, F&& field) {
    std::vector<double> v;
    for (const WrkRun& r : runs) v.push_back(field(r));
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  static double median_rps(const std::vector<WrkRun>& runs) {
    return median(runs, [](const WrkRun& r) { return r.rps; });
  }
};

const Rounds& rounds() {
  static const Rounds r = [] {
    Fixture& f = fixture();
    Rounds out;
    for (int i = 0; i < kRounds; ++i) {
      for (int j = 0; j < 2; ++j) {
        bool ours = (i + j) % 2 == 0;
        if (ours) out.ours.push_back(wrk_run(::getpid(), f.port, f.target));
        else out.peer.push_back(wrk_run(f.nginx, f.nginx_port, "/check"));
      }
      out.bare.push_back(wrk_run(::getpid(), f.bare_port, "/check"));
      out.h1.push_back(wrk_run(::getpid(), f.h1_port, "/check"));
    }
    return out;
  }();
  return r;
}

void check_rps(benchmark::State& state, bool ours) {
  if (!ours) state.SetLabel("peer: nginx answering the same bytes from memory, under the same wrk rounds");
  const Rounds& r = rounds();
  const std::vector<WrkRun>& mine = ours ? r.ours : r.peer;
  for (auto _ : state) {
    double rps = Rounds::median_rps(mine);
    if (std::any_of(mine.begin(), mine.end(), [](const WrkRun& x) { return x.rps <= 0; })) {
      state.SkipWithError("wrk did not run");
      return;
    }
    state.SetIterationTime(1.0 / rps);
    state.counters["requests_per_second"] = rps;
    for (size_t i = 0; i < mine.size(); ++i) state.counters["round" + std::to_string(i)] = mine[i].rps;
    state.counters["user_us_per_request"] = Rounds::median(mine, [](const WrkRun& x) { return x.user_us; });
    state.counters["sys_us_per_request"] = Rounds::median(mine, [](const WrkRun& x) { return x.sys_us; });
    state.counters["p99_us"] = Rounds::median(mine, [](const WrkRun& x) { return x.p99_us; });
    if (!ours) state.counters["ours_over_peer"] = Rounds::median_rps(r.ours) / rps;
    if (ours) {
      state.counters["bare_server_rps"] = Rounds::median_rps(r.bare);
      state.counters["bare_user_us_per_request"] = Rounds::median(r.bare, [](const WrkRun& x) { return x.user_us; });
      state.counters["h1_rps"] = Rounds::median_rps(r.h1);
      state.counters["h1_user_us"] = Rounds::median(r.h1, [](const WrkRun& x) { return x.user_us; });
      state.counters["h1_sys_us"] = Rounds::median(r.h1, [](const WrkRun& x) { return x.sys_us; });
      state.counters["bare_sys_us"] = Rounds::median(r.bare, [](const WrkRun& x) { return x.sys_us; });
      state.counters["allocs_per_request"] = Rounds::median(mine, [](const WrkRun& x) { return x.allocs; });
      state.counters["bare_allocs"] = Rounds::median(r.bare, [](const WrkRun& x) { return x.allocs; });
      state.counters["h1_allocs"] = Rounds::median(r.h1, [](const WrkRun& x) { return x.allocs; });
    }
  }
}
void BM_CheckRps_ours(benchmark::State& s) { check_rps(s, true); }
void BM_CheckRps_peer(benchmark::State& s) { check_rps(s, false); }
BENCHMARK(BM_CheckRps_ours)->Name("BM_CheckRps/ours")->Iterations(1)->UseManualTime();
BENCHMARK(BM_CheckRps_peer)->Name("BM_CheckRps/peer")->Iterations(1)->UseManualTime();

// Resident memory added by 1,000 idle connections, reported as the "time" of one connection
// in KiB so that the ratio compares the two servers.
void idle_memory(benchmark::State& state, bool ours) {
  if (!ours) state.SetLabel("peer: nginx holding the same 1,000 idle connections");
  Fixture& f = fixture();
  pid_t pid = ours ? ::getpid() : f.nginx;
  uint16_t port = ours ? f.port : f.nginx_port;
  for (auto _ : state) {
    uint64_t before = rss_kib(pid);
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      int fd = connect_to(port);
      if (fd >= 0) fds.push_back(fd);
    }
    ::usleep(500000);  // let the server accept and set up every connection
    uint64_t after = rss_kib(pid);
    for (int fd : fds) ::close(fd);
    double per_conn = fds.empty() ? 0 : double(after > before ? after - before : 0) / double(fds.size());
    state.SetIterationTime(per_conn > 0 ? per_conn / 1000.0 : 1e-9);
    state.counters["rss_kib_added"] = double(after > before ? after - before : 0);
    state.counters["connections"] = double(fds.size());
    ::usleep(300000);
  }
}
void BM_IdleMemory_ours(benchmark::State& s) { idle_memory(s, true); }
void BM_IdleMemory_peer(benchmark::State& s) { idle_memory(s, false); }
BENCHMARK(BM_IdleMemory_ours)->Name("BM_IdleMemory1000/ours")->Iterations(1)->UseManualTime();
BENCHMARK(BM_IdleMemory_peer)->Name("BM_IdleMemory1000/peer")->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
