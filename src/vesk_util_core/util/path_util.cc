/*
 * Keeps one root path per process and hands out the folders below it. The first bind or first read
 * stores the path under a mutex and then publishes a pointer to it, which later reads follow
 * without locking. The sub-folder functions go through root_layout(), which reads the root back
 * from here on its first use, so calling one before the bind fixes the root to the default and
 * makes that bind fatal.
 */
#include "vesk_util_core/util/path_util.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_util_core/util/root_layout.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::util::path_util";

struct RootCell {
  std::mutex mu;
  std::optional<std::filesystem::path> path;  // set once under mu, never changed after
  // Points into `path` once that is set; null sends the reader to the mutex.
  std::atomic<const std::filesystem::path*> fixed{nullptr};
};

RootCell& cell() {
  static RootCell* c = new RootCell();  // never destroyed: readers may run during exit
  return *c;
}

// Creates `dir` with its parents; logs `what` on failure.
void create_dir_logged(const std::filesystem::path& dir, std::string_view what) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    VESK_LOG_ERROR(kTarget, "create {} dir failed! dir={}, err={}", what, dir.string(), ec.message());
  }
}

void create_root_if_missing(const std::filesystem::path& dir) {
  std::error_code ec;
  // A plain file at `dir` also counts as missing here, so the creation is tried and its failure
  // logged.
  if (!std::filesystem::is_directory(dir, ec)) create_dir_logged(dir, "vesk root");
}

}  // namespace

std::filesystem::path default_vesk_root_path() { return std::filesystem::path("/") / "vesk"; }

const std::filesystem::path& get_vesk_root_path_ref() {
  auto& c = cell();
  // Pairs with the release stores below, so a non-null pointer leads to a fully built path.
  if (auto* p = c.fixed.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(c.mu);
  // Another thread may have fixed the root while this one waited for the lock.
  if (!c.path) {
    auto root = default_vesk_root_path();
    create_root_if_missing(root);
    c.path = std::move(root);
    c.fixed.store(&*c.path, std::memory_order_release);
  }
  return *c.path;
}

std::filesystem::path get_vesk_root_path() { return get_vesk_root_path_ref(); }

void bind_vesk_root_path(const std::filesystem::path& path) {
  std::printf("bind vesk_root dir: %s\n", path.c_str());
  std::fflush(stdout);
  auto& c = cell();
  bool already_fixed = false;
  {
    std::lock_guard lock(c.mu);
    already_fixed = c.path.has_value();
    if (!already_fixed) {
      c.path = path;
      c.fixed.store(&*c.path, std::memory_order_release);
    }
  }
  // Outside the lock: the fatal hook may read the root itself.
  if (already_fixed) vesk_fatal("change vesk root after been inited! " + path.string());
  VESK_LOG_INFO(kTarget, "change vesk root path to: {}", path.string());
  create_root_if_missing(path);
}

std::filesystem::path get_temp_path() {
  auto dir = root_layout().temp_dir();
  create_dir_logged(dir, "tmp");
  return dir;
}

std::filesystem::path get_log_dir(std::string_view name) {
  return root_layout().log_dir(name);
}

std::filesystem::path get_service_config_dir(std::string_view name) {
  return root_layout().service_config_dir(name);
}

std::filesystem::path get_service_data_dir(std::string_view name) {
  auto dir = root_layout().service_data_dir(name);
  create_dir_logged(dir, "service data");
  return dir;
}

}  // namespace vesk_util
