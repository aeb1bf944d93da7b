// links: qor_daemon
// The device-config.toml reader on arbitrary text: a list or an error, never a crash. A list
// that reads is written in the one written form and must read back equal, and that form is a
// fixed point of the writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor_daemon/config/device_config.h"
#include "vesk_base/base/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = qor_daemon::DeviceConfig::parse_text(text, "device-config.toml");
  if (!list.has_value()) return 0;
  std::string written = qor_daemon::DeviceConfig::to_toml_text(*list);
  auto back = qor_daemon::DeviceConfig::parse_text(written, "device-config.toml");
  if (!back.has_value() || *back != *list) std::abort();
  if (qor_daemon::DeviceConfig::to_toml_text(*back) != written) std::abort();
  return 0;
}
