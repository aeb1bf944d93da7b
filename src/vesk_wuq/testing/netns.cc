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

bool NetnsPair::enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace vesk_wuq::testing
