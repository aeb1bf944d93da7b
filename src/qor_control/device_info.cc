#include "qor_control/device_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_util/util/system_info.h"

namespace qor_control {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "qor_control::device_info";
}  // namespace

ZarvyResult<std::optional<std::string>> first_mac_address() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return vesk_base::error_from_errno(errno);
  std::optional<std::string> found;
  for (struct ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    bool zero = true;
    for (int i = 0; i < 6; ++i) zero = zero && ll->sll_addr[i] == 0;
    if (zero) continue;
    found = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                        ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
  }
  ::freeifaddrs(list);
  return found;
}

std::string processor_brand(const fs::path& proc) {
  std::ifstream in(proc / "cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    return v;
  }
  return {};
}

DeviceInfo DeviceInfoGen::gen(const DeviceInfoSources& sources) {
  DeviceInfo info;
  auto mac = first_mac_address();
  if (!mac) {
    VESK_LOG_ERROR(kTarget, "get mac address error! {}", mac.error().to_string());
  } else if (!*mac) {
    VESK_LOG_ERROR(kTarget, "get mac address but not found!");
  } else {
    info.mac_address = **mac;
  }

  vesk_util::SystemReader reader(sources.proc, sources.sys);
  vesk_util::SystemInfo sys;
  reader.refresh(sys);
  info.processor_brand = processor_brand(sources.proc);
  info.total_memory = sys.total_memory;

  std::error_code ec;
  (void)fs::status(sources.sn_file, ec);
  if (!ec) {
    vesk_base::Bytes sn;
    auto read = vesk_base::read_file_append(sources.sn_file, sn);
    if (!read) {
      VESK_LOG_ERROR(kTarget, "load sn file error! file={}, {}", sources.sn_file.string(), read.error().to_string());
    } else {
      info.device_sn.assign(sn.begin(), sn.end());
    }
  }

  info.ssd_total_disk_space = sys.ssd_disk_total;
  info.ssd_available_disk_space = sys.ssd_disk_avail;
  info.hdd_total_disk_space = sys.hdd_disk_total;
  info.hdd_available_disk_space = sys.hdd_disk_avail;

  if (sources.hosts) {
    auto hosts = sources.hosts();
    if (hosts) {
      for (const auto& a : hosts->private_ip_v4) info.private_ip_address.push_back(a.ip().to_string());
    }
  }
  return info;
}

}  // namespace qor_control
