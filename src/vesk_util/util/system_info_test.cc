/*
 * Checks the reader against a made-up machine in a temporary folder, where each number is known,
 * and the manager against the real machine. FakeMachine writes small copies of the /proc and /sys
 * files, and a test rewrites some of them between two refreshes to produce known differences. The
 * manager test uses a hand-driven clock for the idle limit but real time for the task's pauses.
 * Log texts are captured to show which branch ran.
 */
#include "vesk_util/util/system_info.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_runtime/runtime.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;
using vesk_base::log::Level;
constexpr std::string_view kTarget = "vesk_util::util::system_info";

// A copy of the files the reader looks at, below one folder.
class FakeMachine {
 public:
  // The contents are chosen so that each rule for leaving something out changes a sum if it fails.
  FakeMachine() {
    char tmpl[] = "/tmp/vesk_sys_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // MemFree and MemAvailable differ on purpose: used memory must come out as 600 kB, not 900.
    put("proc/meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    400 kB\n");
    put("proc/uptime", "12.50 40.00\n");
    // 1000 ticks in all, 800 of them idle, form the base for the later processor reading.
    put("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\nbtime 1700000000\n");
    put("sys/class/net/lo/address", "00:00:00:00:00:00\n");
    put("sys/class/net/eth0/address", "02:fc:00:00:00:01\n");
    // This adapter has a usable address, so only its name can exclude it.
    put("sys/class/net/vmnet-VMware/address", "02:fc:00:00:00:02\n");
    net(1000, 2000);
    // vda (solid state) with a partition mounted twice, a removable stick, a rotating disk.
    put("sys/devices/vda/vda1/partition", "1");
    put("sys/block/vda/queue/rotational", "0");
    put("sys/block/vda/removable", "0");
    fs::create_directories(root_ / "sys/class/block");
    // As in the real /sys, the class entry is a link; resolving it leads to the partition's folder
    // inside vda, from which the disk's name is taken.
    fs::create_directory_symlink(root_ / "sys/devices/vda/vda1", root_ / "sys/class/block/vda1");
    for (const char* d : {"sdb", "sdc"}) fs::create_directories(root_ / "sys/devices" / d);
    fs::create_directory_symlink(root_ / "sys/devices/sdb", root_ / "sys/class/block/sdb");
    fs::create_directory_symlink(root_ / "sys/devices/sdc", root_ / "sys/class/block/sdc");
    put("sys/block/sdb/queue/rotational", "1");
    // The stick is also marked as rotating, so it would enter the hdd sum if the removable flag
    // were ignored.
    put("sys/block/sdb/removable", "1");
    put("sys/block/sdc/queue/rotational", "1");
    put("sys/block/sdc/removable", "0");
    fs::create_directories(root_ / "usb");
    fs::create_directories(root_ / "data");
    // vda1 appears twice to test counting by device. The proc line has no source below /dev and
    // must be passed over.
    put("proc/mounts",
        "proc /proc proc rw 0 0\n/dev/vda1 / ext4 rw 0 0\n/dev/vda1 /data ext4 rw 0 0\n"
        "/dev/sdb /usb vfat rw 0 0\n/dev/sdc /data ext4 rw 0 0\n");
  }
  ~FakeMachine() { fs::remove_all(root_); }
  // Creates missing parent folders and replaces earlier contents, so a test can call it again to
  // move a counter.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }
  // Each line has eight receive columns followed by eight transmit columns, so the byte counts
  // land in columns 0 and 8. The 77s and 5s of the two excluded interfaces would show up in the
  // totals.
  void net(uint64_t rx, uint64_t tx) {
    auto line = [&](const char* name, uint64_t r, uint64_t t) {
      return std::string(name) + ": " + std::to_string(r) + " 1 0 0 0 0 0 0 " + std::to_string(t) + " 1 0 0 0 0 0 0\n";
    };
    put("proc/net/dev", "Inter-|   Receive\n face |bytes\n" + line("lo", 77, 77) + line("eth0", rx, tx) +
                            line("vmnet-VMware", 5, 5));
  }
  fs::path root_;
};

TEST(SystemInfoTest, ReaderSumsCountedInterfacesAndDisks) {
  FakeMachine m;
  SystemReader reader(m.root_ / "proc", m.root_ / "sys");
  auto [up, boot] = reader.uptime_and_boot_time();
  // 12.50 seconds in microseconds.
  EXPECT_EQ(up, 12500000u);
  EXPECT_EQ(boot, vesk_base::unix_time_to_zarvy_time(1700000000ull * 1000000));

  vesk_base::log::ScopedCapture cap;
  SystemInfo info;
  reader.refresh(info);
  EXPECT_EQ(info.total_memory, 1000u * 1024);
  EXPECT_EQ(info.used_memory, 600u * 1024);
  EXPECT_EQ(info.total_received_bytes, 1000u);
  EXPECT_EQ(info.total_transmitted_bytes, 2000u);
  // No earlier counters exist at the first refresh, so there is no difference yet although the
  // total is 1000.
  EXPECT_EQ(info.received_bytes, 0u);
  // The VMware adapter is dropped by name before the address check and therefore causes no
  // warning.
  EXPECT_EQ(cap.sink().messages(Level::Warn, kTarget),
            (std::vector<std::string>{"will ignore unspecified addr network interface: lo"}));

  struct statvfs vfs {};
  // The mount points are plain folders below the same temporary root, so each counted device
  // reports this one size. Counting vda1 twice would give double the amount.
  ASSERT_EQ(::statvfs(m.root_.c_str(), &vfs), 0);
  uint64_t one = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  EXPECT_EQ(info.ssd_disk_total, one) << "the partition mounted twice counts once";
  EXPECT_EQ(info.hdd_disk_total, one) << "the removable stick is left out";

  // 1000 to 1500 received and 2000 to 2100 sent give the differences 500 and 100.
  m.net(1500, 2100);
  // The total grows by 300 ticks and idle by 100, so 200 of 300 were busy, or 66.67 percent.
  m.put("proc/stat", "cpu  200 0 200 900 0 0 0 0 0 0\nbtime 1700000000\n");
  reader.refresh(info);
  EXPECT_EQ(info.received_bytes, 500u);
  EXPECT_EQ(info.transmitted_bytes, 100u);
  EXPECT_FLOAT_EQ(info.cpu_usage, 200.0f / 3.0f);
}

TEST(SystemInfoTest, JsonKeysInOrder) {
  SystemInfo info;
  info.name = "box";
  info.cpu_usage = 0.1f;
  // Parsing into the ordered type is needed here; the default one would sort the keys and hide a
  // wrong order.
  auto j = nlohmann::ordered_json::parse(info.to_json());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "uptime", "boot_time", "cpu_usage", "total_memory", "used_memory",
                                            "received_bytes", "transmitted_bytes", "total_received_bytes",
                                            "total_transmitted_bytes", "ssd_disk_total", "ssd_disk_avail",
                                            "hdd_disk_total", "hdd_disk_avail"}));
  // The comma in the pattern shows that the number ends after 0.1, without the extra digits of a
  // float widened to double.
  EXPECT_NE(info.to_json().find("\"cpu_usage\":0.1,"), std::string::npos) << info.to_json();
  info.cpu_usage = std::nanf("");
  EXPECT_NE(info.to_json().find("\"cpu_usage\":null"), std::string::npos);
}

TEST(SystemInfoTest, ManagerOnThisMachineStartsOnceAndStopsWhenIdle) {
  vesk_base::log::ScopedCapture cap;
  // The idle window runs on the test's clock: it passes only when the test says so, however
  // slowly the machine runs the refresh task.
  // Never destroyed: the refresh task may outlive a failed test.
  static auto* clock = new vesk_base::testing::ManualClock();
  // The null reader selects the real /proc and /sys, so the checks below give bounds instead of
  // exact values.
  auto m = SystemInfoManager::create(std::chrono::milliseconds(1500), nullptr, *clock);
  // This waits two real seconds while the manual clock stands still, so no idle time builds up
  // meanwhile.
  auto first = vesk_runtime::block_on(m->get_system_info());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->name.empty());
  EXPECT_GT(first->uptime, 0u);
  EXPECT_GT(first->total_memory, first->used_memory);
  EXPECT_GT(first->ssd_disk_total + first->hdd_disk_total, 0u);
  // The task is still running, so this call must only log and not spawn a second one.
  m->start();
  auto infos = cap.sink().messages(Level::Info, kTarget);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "start refresh system info..."), 1);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "system info already in refreshing!"), 1);

  // One millisecond short of the 1500 limit, counted from the access made by get_system_info.
  clock->advance(std::chrono::milliseconds(1499));
  // Longer than the task's one-second pause, so that it can wake and test the idle time again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // at least one more refresh
  EXPECT_TRUE(m->refreshing()) << "stopped before the idle window had passed";
  // Idle time is now exactly 1500 ms, which meets the limit because the comparison includes
  // equality.
  clock->advance(std::chrono::milliseconds(1));
  // The task notices the new time only when it next wakes, so the test polls, with a real-time
  // bound to keep it from hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (m->refreshing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(m->refreshing());
  infos = cap.sink().messages(Level::Info, kTarget);
  EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const std::string& s) {
    return s.starts_with("system info extend max idle duration, now will stop: last_access=");
  }));
}

}  // namespace
}  // namespace vesk_util
