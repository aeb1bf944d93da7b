// The device's hardware description for the check route: first non-zero MAC address, model,
// serial number (/etc/sn as it stands), processor brand, installed memory, solid-state and
// other disk space, private IPv4 addresses. Gathering reads the whole system information and
// is slow, so the controller does it once per process.
//
//   DeviceInfo info = DeviceInfoGen::gen();
#pragma once

#include <filesystem>
#include <functional>

#include "qor_control/request.h"
#include "vesk_util/net/net_util.h"

namespace qor_control {

// Where the description is read from; tests point it at their own files.
struct DeviceInfoSources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path sn_file = "/etc/sn";
  std::function<ZarvyResult<vesk_util::SystemHostInfo>()> hosts = vesk_util::get_system_hosts;
};

struct DeviceInfoGen {
  // Never fails: each problem leaves its field empty or zero (and is logged).
  static DeviceInfo gen(const DeviceInfoSources& sources = {});
};

// The first link-layer address whose six bytes are not all zero, "AA:BB:CC:DD:EE:FF";
// nullopt when none exists, an error when the interfaces cannot be listed.
ZarvyResult<std::optional<std::string>> first_mac_address();

// The "model name" of the first processor in <proc>/cpuinfo; empty when absent.
std::string processor_brand(const std::filesystem::path& proc);

}  // namespace qor_control
