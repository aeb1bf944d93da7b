/*
 * Samples a Linux machine's load from text files below two folders and serves the latest sample to
 * callers. SystemReader does the parsing and keeps the previous processor and network counters, so
 * differences appear from its second refresh on. SystemInfoManager owns one reader and runs a
 * background task that refreshes the shared SystemInfo and ends after an idle period. One mutex
 * guards that record, the time of last access and the running flag, and it is never held across a
 * suspension.
 */
#include "vesk_util/util/system_info.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"
#include "vesk_base/base/time.h"
#include "vesk_runtime/runtime.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::util::system_info";

// A file that is missing or cannot be opened gives an empty string, which the callers treat as "no
// value". Reading to the end of the stream matters for /proc, whose files report a size of zero.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string trim(std::string_view s) { return std::string(vesk_base::trim_chars(s, " \t\n")); }

}  // namespace

std::string SystemInfo::to_json() const {
  using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, int64_t, uint64_t, float>;
  // The ordered map keeps the keys in the order they are assigned. Storing numbers as float makes
  // 0.1f print as 0.1; widened to double it would print as 0.10000000149011612.
  Json j;
  j["name"] = name;
  j["uptime"] = uptime;
  j["boot_time"] = boot_time;
  // JSON has no notation for NaN or infinity.
  if (std::isfinite(cpu_usage)) {
    j["cpu_usage"] = cpu_usage;
  } else {
    j["cpu_usage"] = nullptr;
  }
  j["total_memory"] = total_memory;
  j["used_memory"] = used_memory;
  j["received_bytes"] = received_bytes;
  j["transmitted_bytes"] = transmitted_bytes;
  j["total_received_bytes"] = total_received_bytes;
  j["total_transmitted_bytes"] = total_transmitted_bytes;
  j["ssd_disk_total"] = ssd_disk_total;
  j["ssd_disk_avail"] = ssd_disk_avail;
  j["hdd_disk_total"] = hdd_disk_total;
  j["hdd_disk_avail"] = hdd_disk_avail;
  return j.dump();
}

SystemReader::SystemReader(std::filesystem::path proc, std::filesystem::path sys)
    : proc_(std::move(proc)), sys_(std::move(sys)) {}

std::pair<uint64_t, uint64_t> SystemReader::uptime_and_boot_time() const {
  double up = 0;
  // The first number is seconds since boot, the second is idle time and is not read. "12.50 40.00"
  // becomes 12500000 microseconds.
  std::istringstream(read_text(proc_ / "uptime")) >> up;
  uint64_t btime = 0;
  std::istringstream stat(read_text(proc_ / "stat"));
  for (std::string line; std::getline(stat, line);) {
    if (line.starts_with("btime ")) btime = std::stoull(line.substr(6));
  }
  // Both values are scaled from seconds to microseconds. Without a btime line the boot moment is
  // that of Unix time 0.
  return {static_cast<uint64_t>(up * 1e6), vesk_base::unix_time_to_zarvy_time(btime * 1000000)};
}

// Memory, network totals and disk sums stand on their own, while cpu_usage and the received and
// transmitted bytes compare with the previous call. The gap between calls is therefore the period
// these cover.
void SystemReader::refresh(SystemInfo& info) {
  // Memory: used is what the kernel could not hand out without swapping.
  uint64_t total_kb = 0, avail_kb = 0;
  std::istringstream mem(read_text(proc_ / "meminfo"));
  // Each round takes a key and its number, then drops the unit and the rest of the line.
  for (std::string key; mem >> key;) {
    uint64_t v = 0;
    mem >> v;
    if (key == "MemTotal:") total_kb = v;
    if (key == "MemAvailable:") avail_kb = v;
    mem.ignore(64, '\n');
  }
  info.total_memory = total_kb * 1024;
  // With 1000 kB in total and 400 kB available, 600 kB or 614400 bytes are used. The comparison
  // keeps the unsigned subtraction from wrapping.
  info.used_memory = total_kb > avail_kb ? (total_kb - avail_kb) * 1024 : 0;

  // Processors: the busy share of the time passed since the previous reading.
  std::istringstream stat(read_text(proc_ / "stat"));
  std::string cpu;
  stat >> cpu;
  // The first line sums all processors; the lines for single ones start with "cpu0" and so on. If
  // the file cannot be read, the last usage and the stored counters stay as they are.
  if (cpu == "cpu") {
    uint64_t v[10] = {};
    for (auto& x : v) stat >> x;
    // Columns 3 and 4 are idle and waiting for input or output; both count as not busy.
    CpuTimes now{v[3] + v[4], 0};
    for (int i = 0; i < 8; ++i) now.total += v[i];  // guest times are inside user and nice
    // The first reading has nothing to compare with, and equal totals would divide by zero. In
    // both cases cpu_usage keeps its value.
    if (last_cpu_ && now.total > last_cpu_->total) {
      double dt = static_cast<double>(now.total - last_cpu_->total);
      double di = static_cast<double>(now.idle >= last_cpu_->idle ? now.idle - last_cpu_->idle : 0);
      // Going from 800 idle of 1000 ticks to 900 of 1300 gives 100 idle out of 300, so about 66.7
      // percent busy. An idle counter that went backwards counts as no idle time.
      info.cpu_usage = static_cast<float>(std::clamp(100.0 * (1.0 - di / dt), 0.0, 100.0));
    }
    last_cpu_ = now;
  }

  // Network: interfaces with a hardware address, virtual adapters of other hosts left out.
  uint64_t rx = 0, tx = 0, total_rx = 0, total_tx = 0;
  std::istringstream dev(read_text(proc_ / "net/dev"));
  std::string line;
  // The two lines read here are the table's headings.
  std::getline(dev, line);
  std::getline(dev, line);
  // Built anew on each refresh, so an interface that disappears is forgotten and starts without a
  // difference if it returns.
  std::map<std::string, NetCounters> seen;
  while (std::getline(dev, line)) {
    // Splitting at the colon works whether or not a space follows it.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon));
    std::istringstream nums(line.substr(colon + 1));
    uint64_t f[16] = {};
    for (auto& x : f) nums >> x;
    if (name.find("Hyper-V Virtual Ethernet Adapter") != std::string::npos || name.find("VMware") != std::string::npos) {
      continue;
    }
    std::string mac = trim(read_text(sys_ / "class/net" / name / "address"));
    // An address of zeros and colons only, as the loopback interface has, is treated like a
    // missing one.
    if (mac.empty() || mac.find_first_not_of("0:") == std::string::npos) {
      VESK_LOG_WARN(kTarget, "will ignore unspecified addr network interface: {}", name);
      continue;
    }
    // Columns 0 to 7 are for receiving and 8 to 15 for sending; each group begins with its byte
    // count.
    NetCounters now{f[0], f[8]};
    auto prev = last_net_.find(name);
    if (prev != last_net_.end()) {
      // A counter that was reset adds 0 instead of wrapping to a huge difference. A newly seen
      // interface adds to the totals only.
      rx += now.rx >= prev->second.rx ? now.rx - prev->second.rx : 0;
      tx += now.tx >= prev->second.tx ? now.tx - prev->second.tx : 0;
    }
    total_rx += now.rx;
    total_tx += now.tx;
    seen[name] = now;
  }
  last_net_ = std::move(seen);
  info.received_bytes = rx;
  info.transmitted_bytes = tx;
  info.total_received_bytes = total_rx;
  info.total_transmitted_bytes = total_tx;

  // Disks: each mounted block device once, classed by its disk's rotational flag.
  info.ssd_disk_total = info.ssd_disk_avail = info.hdd_disk_total = info.hdd_disk_avail = 0;
  std::istringstream mounts(read_text(proc_ / "mounts"));
  std::set<std::string> counted;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    // File systems without a device, such as proc, have a source that is not a path below /dev.
    if (!source.starts_with("/dev/")) continue;
    std::string devname = std::filesystem::path(source).filename().string();
    // A partition's folder sits inside its disk's folder below /sys/class/block.
    std::error_code ec;
    auto real = std::filesystem::canonical(sys_ / "class/block" / devname, ec);
    if (ec) continue;
    // For vda1 the link resolves to .../vda/vda1, which holds a "partition" file, so the disk is
    // vda. A whole disk has no such file and keeps its own name.
    std::string disk = std::filesystem::exists(real / "partition") ? real.parent_path().filename().string() : devname;
    if (!counted.insert(devname).second) continue;  // bind mounts of one device count once
    // The removable and rotational flags are read from the disk's folder, not the partition's.
    std::string removable = trim(read_text(sys_ / "block" / disk / "removable"));
    if (removable == "1") continue;
    std::string rotational = trim(read_text(sys_ / "block" / disk / "queue/rotational"));
    if (rotational != "0" && rotational != "1") continue;
    // Mount points are read below the folder that holds proc_ (the machine's root, or a
    // test's copy of it).
    struct statvfs vfs {};
    // relative_path drops the leading slash; joining an absolute path would discard the folder on
    // the left. With proc_ at /tmp/x/proc, "/data" is looked up as /tmp/x/data.
    if (::statvfs((proc_.parent_path() / std::filesystem::path(target).relative_path()).c_str(), &vfs) != 0) continue;
    // Block counts are in units of f_frsize, and the cast makes the product 64 bits wide. f_bavail
    // leaves out blocks reserved for the superuser, so total minus avail can exceed the space in
    // use.
    uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (rotational == "0") {
      info.ssd_disk_total += total;
      info.ssd_disk_avail += avail;
    } else {
      info.hdd_disk_total += total;
      info.hdd_disk_avail += avail;
    }
  }
}

std::string system_host_name() {
  char buf[256] = {};
  // The last byte is kept out of the call and stays zero, so a cut-off name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "MY PC";
  return buf;
}

SystemInfoManager::SystemInfoManager(std::chrono::steady_clock::duration max_idle, std::unique_ptr<SystemReader> reader,
                                     const vesk_base::Clock& clock)
    : system_(reader ? std::move(reader) : std::make_unique<SystemReader>()),
      clock_(clock),
      last_access_(clock_.now()),
      max_idle_duration_(max_idle) {
  // These three fields are read once, at creation; refresh does not write them.
  auto [up, boot] = system_->uptime_and_boot_time();
  info_.uptime = up;
  info_.boot_time = boot;
  info_.name = system_host_name();
  VESK_LOG_INFO(kTarget, "os name: \"{}\"", info_.name);
}

std::shared_ptr<SystemInfoManager> SystemInfoManager::create(std::chrono::steady_clock::duration max_idle,
                                                             std::unique_ptr<SystemReader> reader,
                                                             const vesk_base::Clock& clock) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr because start calls shared_from_this.
  return std::shared_ptr<SystemInfoManager>(new SystemInfoManager(max_idle, std::move(reader), clock));
}

void SystemInfoManager::start() {
  {
    // Testing and setting the flag under one lock lets only one of several simultaneous callers
    // spawn the task. The lock is released before the spawn, since the task takes the same mutex.
    std::lock_guard lock(mu_);
    if (refreshing_) {
      VESK_LOG_INFO(kTarget, "system info already in refreshing!");
      return;
    }
    refreshing_ = true;
  }
  VESK_LOG_INFO(kTarget, "start refresh system info...");
  vesk_runtime::spawn(run_refresh(shared_from_this()));
}

bool SystemInfoManager::refreshing() const {
  std::lock_guard lock(mu_);
  return refreshing_;
}

// The task holds its own shared_ptr by value, so the manager stays alive until the task ends.
Task<void> SystemInfoManager::run_refresh(std::shared_ptr<SystemInfoManager> self) {
  while (true) {
    {
      std::lock_guard lock(self->mu_);
      auto idle = self->clock_.now() - self->last_access_;
      // An idle time exactly equal to the limit already stops the task. The flag is cleared under
      // the same lock, so a later start can spawn a new one.
      if (idle >= self->max_idle_duration_) {
        VESK_LOG_INFO(kTarget, "system info extend max idle duration, now will stop: last_access={}ms ago",
                      std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
        self->refreshing_ = false;
        co_return;
      }
      if (!self->refreshing_) co_return;
      // Refreshing under the lock keeps readers from seeing a half-written record; they wait while
      // the files are read.
      self->system_->refresh(self->info_);
    }
    // The lock's block has ended by now, so callers can get in during the pause. The pause comes
    // on top of the reading time.
    co_await vesk_runtime::sleep(std::chrono::seconds(1));
  }
}

Task<SystemInfo> SystemInfoManager::get_system_info() {
  if (!refreshing()) {
    start();
    co_await vesk_runtime::sleep(std::chrono::seconds(2));
  }
  // Taken only after the wait, so the mutex is not held while suspended. The result is copied
  // before the lock is released.
  std::lock_guard lock(mu_);
  last_access_ = clock_.now();
  co_return info_;
}

SystemInfoManager& system_info_manager() {
  // Initialization of a local static is thread-safe, and the pointer keeps the manager alive for
  // the returned reference.
  static std::shared_ptr<SystemInfoManager> m = SystemInfoManager::create();
  return *m;
}

}  // namespace vesk_util
