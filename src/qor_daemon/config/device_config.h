// device-config.toml, the device's service list: its reader and its one writer.
//
//   DeviceConfig cfg(paths().device_config_file());
//   VESK_TRY(std::vector<ServiceConfig> list, cfg.load_config());
//   std::string text = DeviceConfig::to_toml_text(list);   // the written form, fixed key order
//
// The file is a TOML table whose `service` key holds an array of tables. Top-level keys are
// visited in ascending byte order: those before `service` are warned as unknown, the walk
// ends at `service`. Reads are blocking calls on the caller's thread (the file is small).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qor_daemon/config/service_config.h"

namespace qor_daemon {

class DeviceConfig {
 public:
  explicit DeviceConfig(std::filesystem::path config_file) : config_file_(std::move(config_file)) {}

  const std::filesystem::path& config_file() const { return config_file_; }

  // NotFound when the file is missing, the converted I/O error when it cannot be read as
  // UTF-8 text, then the errors of parse_text.
  ZarvyResult<std::vector<ServiceConfig>> load_config() const;

  // The list in `text`; `file` only names the file in messages. InvalidFormat when the text is
  // no TOML table or has no `service` array; then ServiceConfig::load_service_list.
  static ZarvyResult<std::vector<ServiceConfig>> parse_text(std::string_view text, const std::filesystem::path& file);

  // The written form: one [[service]] table per entry with the keys id, name, fid, version,
  // enable, target_state in that order ("service = []" for an empty list). Reads back equal.
  static std::string to_toml_text(const std::vector<ServiceConfig>& list);

 private:
  std::filesystem::path config_file_;
};

}  // namespace qor_daemon
