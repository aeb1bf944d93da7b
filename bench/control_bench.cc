// The bind service's GET /check (the token-checking listener: Host and token checks, the
// counters and the JSON answer) under wrk, beside nginx answering the same bytes from memory;
// each server has one core of its own and wrk two others. Also the resident memory each
// server adds for 1,000 idle connections.
// links: qor_control
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor_control/device_info.h"
#include "qor_control/interface.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"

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
  uint16_t port = 0;
  std::string target;
  pid_t nginx = -1;
  uint16_t nginx_port = 0;

  Fixture() {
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

// wrk's requests per second, 0 when it did not run.
double wrk_rps(uint16_t port, const std::string& target) {
  std::string out = run("wrk -t2 -c32 -d3s 'http://127.0.0.1:" +
                        std::to_string(port) + target + "' 2>&1");
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) return 0;
  return std::strtod(out.c_str() + at + 13, nullptr);
}

void check_rps(benchmark::State& state, bool ours) {
  Fixture& f = fixture();
  for (auto _ : state) {
    double rps = ours ? wrk_rps(f.port, f.target) : wrk_rps(f.nginx_port, "/check");
    if (rps <= 0) {
      state.SkipWithError("wrk did not run");
      return;
    }
    state.SetIterationTime(1.0 / rps);
    state.counters["requests_per_second"] = rps;
  }
}
void BM_CheckRps_ours(benchmark::State& s) { check_rps(s, true); }
void BM_CheckRps_peer(benchmark::State& s) { check_rps(s, false); }
BENCHMARK(BM_CheckRps_ours)->Name("BM_CheckRps/ours")->Iterations(1)->UseManualTime();
BENCHMARK(BM_CheckRps_peer)->Name("BM_CheckRps/peer")->Iterations(1)->UseManualTime();

// Resident memory added by 1,000 idle connections, reported as the "time" of one connection
// in KiB so that the ratio compares the two servers.
void idle_memory(benchmark::State& state, bool ours) {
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
