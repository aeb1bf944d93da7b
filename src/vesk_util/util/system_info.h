// The device's load for the owner's client: memory, processor usage, network traffic and disk
// space, read from /proc and /sys. The process-wide manager refreshes it once a second while
// somebody keeps asking and stops by itself after 15 seconds without a request.
//
//   SystemInfo info = co_await system_info_manager().get_system_info();
//   std::string json = info.to_json();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk_base/base/clock.h"
#include "vesk_runtime/task.h"

namespace vesk_util {

using vesk_runtime::Task;

struct SystemInfo {
  std::string name;
  uint64_t uptime = 0;     // microseconds since the machine started
  uint64_t boot_time = 0;  // zarvy time of the start
  float cpu_usage = 0;     // percent, all processors together
  uint64_t total_memory = 0;
  uint64_t used_memory = 0;
  uint64_t received_bytes = 0;  // since the previous refresh
  uint64_t transmitted_bytes = 0;
  uint64_t total_received_bytes = 0;
  uint64_t total_transmitted_bytes = 0;
  uint64_t ssd_disk_total = 0;
  uint64_t ssd_disk_avail = 0;
  uint64_t hdd_disk_total = 0;
  uint64_t hdd_disk_avail = 0;

  // The 14 keys in field order; a cpu_usage that is not finite is null.
  std::string to_json() const;
};

// Reads the machine below two folders (/proc and /sys, or a test's copies). Keeps the previous
// counters to give the per-refresh differences.
class SystemReader {
 public:
  explicit SystemReader(std::filesystem::path proc = "/proc", std::filesystem::path sys = "/sys");

  // Microseconds since boot and the boot moment in zarvy time.
  std::pair<uint64_t, uint64_t> uptime_and_boot_time() const;
  // One full reading into `info` (name, uptime and boot_time untouched).
  void refresh(SystemInfo& info);

 private:
  struct CpuTimes {
    uint64_t idle = 0;
    uint64_t total = 0;
  };
  struct NetCounters {
    uint64_t rx = 0;
    uint64_t tx = 0;
  };

  std::filesystem::path proc_;
  std::filesystem::path sys_;
  std::optional<CpuTimes> last_cpu_;
  std::map<std::string, NetCounters> last_net_;
};

// The host name, "MY PC" when the system gives none.
std::string system_host_name();

class SystemInfoManager : public std::enable_shared_from_this<SystemInfoManager> {
 public:
  // `clock` measures the idle window (the real clock, or a test's own); it outlives the manager
  // and its refresh task.
  static std::shared_ptr<SystemInfoManager> create(std::chrono::steady_clock::duration max_idle = std::chrono::seconds(15),
                                                   std::unique_ptr<SystemReader> reader = nullptr,
                                                   const vesk_base::Clock& clock = vesk_base::real_clock());

  // Starts the refresh task unless it runs.
  void start();
  // The latest reading; after an idle stop it first restarts the task and waits 2 seconds.
  Task<SystemInfo> get_system_info();
  bool refreshing() const;

 private:
  SystemInfoManager(std::chrono::steady_clock::duration max_idle, std::unique_ptr<SystemReader> reader,
                    const vesk_base::Clock& clock);
  static Task<void> run_refresh(std::shared_ptr<SystemInfoManager> self);

  mutable std::mutex mu_;
  SystemInfo info_;
  std::unique_ptr<SystemReader> system_;
  const vesk_base::Clock& clock_;
  std::chrono::steady_clock::time_point last_access_;
  std::chrono::steady_clock::duration max_idle_duration_;
  bool refreshing_ = false;
};

// SYSTEM_INFO_MANAGER: created on first use.
SystemInfoManager& system_info_manager();

}  // namespace vesk_util
