// links: qor_daemon
// package.cfg on arbitrary text: an error, or scripts and a version that, written back as a
// package.cfg, parse to the same scripts and version with nothing skipped.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor_daemon/service/service_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qor_daemon::parse_package_cfg(text);
  auto* cfg = std::get_if<qor_daemon::PackageCfg>(&parsed);
  if (cfg == nullptr) return 0;
  nlohmann::json out = nlohmann::json::object();
  if (cfg->scripts) out["scripts"] = *cfg->scripts;
  if (cfg->version) out["version"] = *cfg->version;
  auto again = qor_daemon::parse_package_cfg(out.dump());
  auto* cfg2 = std::get_if<qor_daemon::PackageCfg>(&again);
  if (cfg2 == nullptr || cfg2->scripts != cfg->scripts || cfg2->version != cfg->version || !cfg2->skipped.empty()) {
    std::abort();
  }
  return 0;
}
