// links: qor_daemon
// The `device` table reader of system-config.toml on arbitrary text: a configuration or an
// error, never a crash. A configuration that reads is written back as a `device` table and must
// read back equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor_daemon/config/system_config.h"
#include "qor_daemon/config/text.h"
#include "vesk_base/base/log.h"
#include "vesk_util_core/util/toml_helper.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qor_daemon::text::toml_quote;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = vesk_util::TomlHelper::parse(text);
  if (!doc.has_value()) return 0;
  const toml::table* device = (*doc)["device"].as_table();
  if (!device) return 0;
  qor_daemon::SystemConfig config;
  if (!config.load_device_info(*device).has_value()) return 0;

  std::string written = "[device]\ntarget = " + toml_quote(config.target) + "\nconfig_desc = " +
                        toml_quote(config.config_desc) + "\npreview = " + (config.preview ? "true" : "false") + "\n";
  if (const auto& v = config.service_list_version.version()) written += "service_list_version = " + toml_quote(*v) + "\n";
  if (const auto& r = config.service_version.requirement()) written += "service_version = " + toml_quote(*r) + "\n";
  auto again = vesk_util::TomlHelper::parse(written);
  if (!again.has_value()) std::abort();
  qor_daemon::SystemConfig back;
  if (!back.load_device_info(*(*again)["device"].as_table()).has_value()) std::abort();
  // A Specific list version whose text is "nightly" cannot be written; every other value reads
  // back as it was.
  if (config.service_list_version.version() == std::optional<std::string>("nightly")) return 0;
  if (!(back == config)) std::abort();
  return 0;
}
