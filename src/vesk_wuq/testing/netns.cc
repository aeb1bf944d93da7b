#include "vesk_wuq/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <vector>

extern char** environ;

namespace vesk_wuq::testing {

namespace {
std::atomic<int> g_counter{0};

bool on_path(const std::string& prog) {
  for (const char* d : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(d) + "/" + prog).c_str(), X_OK) == 0) return true;
  }
  return false;
}
}  // namespace

bool enter_netns(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

int NetnsPair::run(const std::vector<std::string>& argv, const std::string& stdin_text) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
  if (rc == 0 && !stdin_text.empty()) (void)!::write(pipefd[1], stdin_text.data(), stdin_text.size());
  ::close(pipefd[1]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string NetnsPair::missing(bool delay) {
  if (::geteuid() != 0) return "not root";
  for (const char* p : {"ip", "nft"}) {
    if (!on_path(p)) return std::string("no ") + p;
  }
  if (delay) {
    for (const char* p : {"vde_switch", "wirefilter"}) {
      if (!on_path(p)) return std::string("no ") + p;
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  }
  std::string probe = "nl-chk-" + std::to_string(::getpid()) + "." + std::to_string(g_counter++);
  if (run({"ip", "netns", "add", probe}) != 0) return "no netns";
  int nft = run({"ip", "netns", "exec", probe, "nft", "add", "table", "inet", "t"});
  run({"ip", "netns", "del", probe});
  if (nft != 0) return "nftables unusable";
  return {};
}

namespace {
// tc's argument list for a token bucket on "eth0": the bucket holds several full-size frames,
// well above rate / HZ at 100 Mbit/s, so the shaper does not stall between timer ticks.
std::vector<std::string> tbf_args(const std::string& ns, const std::string& rate, const std::string& queue) {
  return {"ip", "netns", "exec", ns, "tc", "qdisc", "replace", "dev", "eth0", "root",
          "tbf", "rate", rate, "burst", "64kb", "latency", queue};
}
}  // namespace

std::string NetnsPair::missing_shaping() {
  if (!on_path("tc")) return "no tc";
  // The qdisc is a kernel module this machine may lack: tried on a veth in a namespace of its own.
  std::string probe = "nl-chk-" + std::to_string(::getpid()) + "." + std::to_string(g_counter++);
  if (run({"ip", "netns", "add", probe}) != 0) return "no netns";
  const bool veth =
      run({"ip", "-n", probe, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"}) == 0;
  const int tbf = veth ? run(tbf_args(probe, "100mbit", "50ms")) : -1;
  run({"ip", "netns", "del", probe});
  if (!veth) return "no veth";
  if (tbf != 0) return "no tbf qdisc";
  return {};
}

bool NetnsPair::shape(const std::string& rate, const std::string& queue) {
  return ok_ && run(tbf_args(a_, rate, queue)) == 0 && run(tbf_args(b_, rate, queue)) == 0;
}

NetnsPair::NetnsPair(int loss_percent, const std::string& delay) {
  std::string id = std::to_string(::getpid()) + "." + std::to_string(g_counter++);
  a_ = "nl-a-" + id;
  b_ = "nl-b-" + id;
  ok_ = run({"ip", "netns", "add", a_}) == 0 && run({"ip", "netns", "add", b_}) == 0 &&
        run({"ip", "-n", a_, "link", "set", "lo", "up"}) == 0 &&
        run({"ip", "-n", b_, "link", "set", "lo", "up"}) == 0;
  if (ok_ && delay.empty()) {
    ok_ = run({"ip", "-n", a_, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", b_}) == 0;
  } else if (ok_) {
    ok_ = set_up_delay(id, delay);
  }
  // A train of UDP datagrams sent with segmentation offload crosses a veth as one packet, and the
  // loss rule below would drop it whole; a real link loses its datagrams one by one, so each
  // host cuts trains into datagrams before its link.
  ok_ = ok_ && run({"ip", "-n", a_, "link", "set", "eth0", "gso_max_segs", "1"}) == 0 &&
        run({"ip", "-n", b_, "link", "set", "eth0", "gso_max_segs", "1"}) == 0;
  ok_ = ok_ && run({"ip", "-n", a_, "addr", "add", "10.231.0.1/24", "dev", "eth0"}) == 0 &&
        run({"ip", "-n", b_, "addr", "add", "10.231.0.2/24", "dev", "eth0"}) == 0 &&
        run({"ip", "-n", a_, "link", "set", "eth0", "up"}) == 0 &&
        run({"ip", "-n", b_, "link", "set", "eth0", "up"}) == 0;
  if (ok_ && loss_percent > 0) ok_ = set_loss(a_, loss_percent) && set_loss(b_, loss_percent);
}

bool NetnsPair::set_up_delay(const std::string& id, const std::string& delay) {
  mid_ = "nl-mid-" + id;
  dir_ = "/tmp/nl-topo-" + id;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec || run({"ip", "netns", "add", mid_}) != 0) return false;
  for (const auto& [host, ns] : {std::pair<std::string, std::string>{"a", a_}, {"b", b_}}) {
    const std::string v = "v" + host, tap = "tap" + host, br = "br" + host;
    if (run({"ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", v, "netns", mid_}) != 0 ||
        run({"ip", "-n", mid_, "tuntap", "add", "dev", tap, "mode", "tap"}) != 0 ||
        run({"ip", "-n", mid_, "link", "add", br, "type", "bridge"}) != 0) {
      return false;
    }
    for (const auto& d : {v, tap}) {
      if (run({"ip", "-n", mid_, "link", "set", d, "master", br, "up"}) != 0) return false;
    }
    if (run({"ip", "-n", mid_, "link", "set", br, "up"}) != 0) return false;
  }
  const std::string sw = dir_ + "/sw";
  return run({"ip", "netns", "exec", mid_, "vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock", sw,
              "--pidfile", dir_ + "/sw.pid"}) == 0 &&
         run({"ip", "netns", "exec", mid_, "wirefilter", "--daemon", "--pidfile", dir_ + "/wfb.pid", "-M",
              dir_ + "/wfb.mgmt", "-v", sw + ":tap://tapb", "-d", delay, "-l", "0"}) == 0;
}

NetnsPair::~NetnsPair() {
  // The daemons of the delayed path go first, by the pids they wrote.
  for (const char* f : {"/wfb.pid", "/sw.pid"}) {
    if (dir_.empty()) break;
    if (FILE* in = std::fopen((dir_ + f).c_str(), "r")) {
      int pid = 0;
      if (std::fscanf(in, "%d", &pid) == 1 && pid > 0) ::kill(pid, SIGTERM);
      std::fclose(in);
    }
  }
  // Deleting a namespace removes its end of the veth pair, and with it the other end.
  for (const auto& ns : {a_, b_, mid_}) {
    if (!ns.empty() && std::filesystem::exists("/run/netns/" + ns)) run({"ip", "netns", "del", ns});
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool NetnsPair::set_loss(const std::string& ns, int percent) {
  std::string rules = "table inet impair { chain input { type filter hook input priority 0;\n"
                      "  iif \"eth0\" numgen random mod 100 < " +
                      std::to_string(percent) + " drop; }; }\n";
  return run({"ip", "netns", "exec", ns, "nft", "-f", "-"}, rules) == 0;
}

bool NetnsPair::enter(const std::string& ns) { return enter_netns(ns); }

NetnsRouters::NetnsRouters() {
  const std::string id = std::to_string(::getpid()) + "." + std::to_string(g_counter++);
  a_ = "nl-a-" + id;
  b_ = "nl-b-" + id;
  ra_ = "nl-ra-" + id;
  rb_ = "nl-rb-" + id;
  pub_ = "nl-pub-" + id;
  ok_ = true;
  for (const auto& ns : {pub_, ra_, rb_, a_, b_}) {
    ok_ = ok_ && NetnsPair::run({"ip", "netns", "add", ns}) == 0 &&
          NetnsPair::run({"ip", "-n", ns, "link", "set", "lo", "up"}) == 0;
  }
  ok_ = ok_ && NetnsPair::run({"ip", "-n", pub_, "link", "add", "br0", "type", "bridge"}) == 0 &&
        NetnsPair::run({"ip", "-n", pub_, "addr", "add", "10.234.0.1/24", "dev", "br0"}) == 0 &&
        NetnsPair::run({"ip", "-n", pub_, "link", "set", "br0", "up"}) == 0;
  ok_ = ok_ && set_up_router(ra_, a_, "ra", "10.234.0.2/24", "10.234.1.1/24", "10.234.1.2/24", "10.234.1.1") &&
        set_up_router(rb_, b_, "rb", "10.234.0.3/24", "10.234.2.1/24", "10.234.2.2/24", "10.234.2.1");
}

bool NetnsRouters::set_up_router(const std::string& router, const std::string& host, const std::string& pub_side,
                                 const std::string& wan_ip, const std::string& lan_ip, const std::string& host_ip,
                                 const std::string& gateway) {
  auto sh = [](const std::vector<std::string>& argv) { return NetnsPair::run(argv) == 0; };
  if (!sh({"ip", "-n", pub_, "link", "add", pub_side, "type", "veth", "peer", "name", "wan", "netns", router}) ||
      !sh({"ip", "-n", pub_, "link", "set", pub_side, "master", "br0", "up"}) ||
      !sh({"ip", "-n", host, "link", "add", "eth0", "type", "veth", "peer", "name", "lan", "netns", router}) ||
      !sh({"ip", "-n", router, "addr", "add", wan_ip, "dev", "wan"}) ||
      !sh({"ip", "-n", router, "addr", "add", lan_ip, "dev", "lan"}) ||
      !sh({"ip", "-n", host, "addr", "add", host_ip, "dev", "eth0"})) {
    return false;
  }
  for (const auto& [ns, dev] : {std::pair{router, "wan"}, {router, "lan"}, {host, "eth0"}}) {
    if (!sh({"ip", "-n", ns, "link", "set", dev, "up"})) return false;
  }
  // A drop in the input hook comes before the connection is confirmed: the unasked packet leaves
  // no conntrack entry behind.
  return sh({"ip", "-n", host, "route", "add", "default", "via", gateway}) &&
         sh({"ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) &&
         nft(router,
             "table ip nat { chain post { type nat hook postrouting priority 100;\n"
             "  oifname \"wan\" masquerade; }; }\n"
             "table inet filter {\n"
             "  chain input { type filter hook input priority 0; iifname \"wan\" ct state new drop; };\n"
             "  chain forward { type filter hook forward priority 0; policy drop;\n"
             "    iifname \"lan\" oifname \"wan\" accept; ct state established,related accept;\n"
             "    ct status dnat accept; }; }\n");
}

NetnsRouters::~NetnsRouters() {
  for (const auto& ns : {a_, b_, ra_, rb_, pub_}) {
    if (!ns.empty() && std::filesystem::exists("/run/netns/" + ns)) NetnsPair::run({"ip", "netns", "del", ns});
  }
}

bool NetnsRouters::forward_tcp(const std::string& router, uint16_t public_port, const vesk_base::Endpoint& to) {
  return nft(router, "table ip portmap { chain pre { type nat hook prerouting priority -100;\n"
                     "  iifname \"wan\" tcp dport " +
                         std::to_string(public_port) + " dnat to " + to.addr().ip().to_string() + ":" +
                         std::to_string(to.addr().port()) + "; }; }\n");
}

bool NetnsRouters::nft(const std::string& ns, const std::string& rules) {
  return NetnsPair::run({"ip", "netns", "exec", ns, "nft", "-f", "-"}, rules) == 0;
}

}  // namespace vesk_wuq::testing
