#include "qor_installer/main/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qor_daemon/package/work_gate.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/process/process_lock.h"

namespace qor_installer {

namespace {

constexpr std::string_view kT = "qor_installer::main::interrupt";
namespace fs = std::filesystem;

// The daemon downloads and unpacks below {root}/tmp too: while it runs, what is there may be its.
bool daemon_running() { return vesk_util::ProcessLock("qor-daemon").check() != 0; }

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Whether `dir` holds folders only (a tree of empty folders).
bool holds_no_file(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) return false;
  }
  return !ec;
}

size_t remove_entry(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::remove_all(p, ec);
  if (ec) VESK_LOG_WARN(kT, "remove temporary entry error! path={}, {}", p.string(), ec.message());
  return ec || n == static_cast<std::uintmax_t>(-1) ? 0 : 1;
}

size_t remove_if_new_and_empty(const fs::path& dir, const std::set<fs::path>& before) {
  std::error_code ec;
  if (before.count(dir) != 0 || !is_dir(dir) || !fs::is_empty(dir, ec) || ec) return 0;
  return fs::remove(dir, ec) && !ec ? 1 : 0;
}

int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_interrupted{false};

// How long the clean-up waits for package work to reach a point where it can stop: between two
// files of an unpack, far less in practice.
constexpr std::chrono::seconds kStopBound{30};

void on_signal(int sig) {
  const int saved = errno;
  g_interrupted.store(true);
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

namespace main_internal {

RootSnapshot RootSnapshot::take(const vesk_util::RootLayout& root) {
  RootSnapshot s;
  for (const fs::path& dir : {root.temp_dir(), root.repo_cache_dir()}) {
    if (!is_dir(dir)) continue;
    s.tmp.insert(dir);
    for (fs::path& e : entries_of(dir)) s.tmp.insert(std::move(e));
  }
  if (is_dir(root.service_root())) {
    s.services.insert(root.service_root());
    for (const fs::path& service : entries_of(root.service_root())) {
      s.services.insert(service);
      for (fs::path& e : entries_of(service)) s.services.insert(std::move(e));
    }
  }
  return s;
}

size_t remove_what_the_run_made(const vesk_util::RootLayout& root, const RootSnapshot& before) {
  size_t removed = 0;
  if (!daemon_running()) {
    for (const fs::path& e : entries_of(root.repo_cache_dir())) {
      if (before.tmp.count(e) == 0) removed += remove_entry(e);
    }
    removed += remove_if_new_and_empty(root.repo_cache_dir(), before.tmp);
    for (const fs::path& e : entries_of(root.temp_dir())) {
      if (before.tmp.count(e) == 0 && e != root.repo_cache_dir()) removed += remove_entry(e);
    }
    removed += remove_if_new_and_empty(root.temp_dir(), before.tmp);
  }
  // A service folder made for a package that never arrived; one with any file is an install.
  for (const fs::path& service : entries_of(root.service_root())) {
    for (const fs::path& e : entries_of(service)) {
      if (before.services.count(e) == 0 && is_dir(e) && holds_no_file(e)) removed += remove_entry(e);
    }
    removed += remove_if_new_and_empty(service, before.services);
  }
  removed += remove_if_new_and_empty(root.service_root(), before.services);
  return removed;
}

}  // namespace main_internal

size_t sweep_stale_temps(const vesk_util::RootLayout& root) {
  if (!is_dir(root.temp_dir())) return 0;
  const std::vector<fs::path> entries = entries_of(root.temp_dir());
  if (entries.empty()) return 0;
  if (daemon_running()) {
    VESK_LOG_INFO(kT, "qor-daemon is running, temporary files below {} are left to it", root.temp_dir().string());
    return 0;
  }
  size_t removed = 0;
  for (const fs::path& e : entries) {
    if (remove_entry(e) != 0) {
      ++removed;
      VESK_LOG_INFO(kT, "removed what an interrupted run left: {}", e.string());
    }
  }
  return removed;
}

void shut_down_runtime() {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  vesk_runtime::shutdown();
}

void wait_if_interrupted() {
  if (!g_interrupted.load()) return;
  // The clean-up thread ends the process by the signal; past the bound the run ends as it would.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void stop_cleanly_on_interrupt(const vesk_util::RootLayout& root, std::string_view service_name) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    VESK_LOG_WARN(kT, "no interrupt handler: pipe failed, {}", std::strerror(errno));
    return;
  }
  auto before = std::make_shared<main_internal::RootSnapshot>(main_internal::RootSnapshot::take(root));
  const fs::path pid_file = root.run_dir() / (std::string(service_name) + ".pid");
  // A thread of its own does the work: almost nothing may run inside a signal handler.
  std::thread([root, before, pid_file] {
    unsigned char sig = 0;
    while (::read(g_signal_pipe[0], &sig, 1) != 1) {
      if (errno != EINTR) return;
    }
    // The work stops first, then what it half made goes: no unpack moves files into a folder
    // while it is removed, and no switch is written after it.
    if (!qor_daemon::stop_package_work(kStopBound)) {
      VESK_LOG_WARN(kT, "package work did not stop within {} s, cleaning up beside it", kStopBound.count());
    }
    shut_down_runtime();
    size_t removed = 0;
    for (const fs::path& dir : qor_daemon::unfinished_version_folders()) removed += remove_entry(dir);
    removed += main_internal::remove_what_the_run_made(root, *before);
    std::error_code ec;
    fs::remove(pid_file, ec);
    VESK_LOG_WARN(kT, "stopped by signal {}, removed {} temporary entries and the pid file", int(sig), removed);
    vesk_base::log::flush();
    std::fprintf(stderr, "\nqor-installer stopped by %s; what it had half made is removed, run it again to go on\n",
                 sig == SIGINT ? "Ctrl-C" : ::strsignal(sig));
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace qor_installer
