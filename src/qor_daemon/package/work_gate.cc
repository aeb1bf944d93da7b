#include "qor_daemon/package/work_gate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qor_daemon {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable idle;
  size_t open_scopes = 0;
  std::atomic<bool> stopping{false};
  std::vector<std::filesystem::path> unfinished;
};

// Never destroyed: an interrupt may use it while the process ends.
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

}  // namespace

PackageWorkScope::PackageWorkScope() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  entered_ = !g.stopping.load();
  if (entered_) ++g.open_scopes;
}

PackageWorkScope::~PackageWorkScope() {
  if (!entered_) return;
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (--g.open_scopes == 0) g.idle.notify_all();
}

bool package_work_stopping() { return gate().stopping.load(std::memory_order_relaxed); }

vesk_base::ZarvyError package_work_stopped(std::string_view what) {
  return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Interrupted,
                               std::string(what) + " stopped: the process is being stopped");
}

bool stop_package_work(std::chrono::milliseconds bound) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  g.stopping = true;
  return g.idle.wait_for(lock, bound, [&] { return g.open_scopes == 0; });
}

void note_unfinished_version_folder(const std::filesystem::path& dir) {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (std::find(g.unfinished.begin(), g.unfinished.end(), dir) == g.unfinished.end()) g.unfinished.push_back(dir);
}

void note_finished_version_folder(const std::filesystem::path& dir) {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  std::erase(g.unfinished, dir);
}

std::vector<std::filesystem::path> unfinished_version_folders() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  return g.unfinished;
}

}  // namespace qor_daemon
