// The optional debug.toml of a process: where it is sought, how it is read, and the one
// process-wide copy through which the logger builder and the panic reporters reach it.
//
//   const auto& cfg = DebugConfig::get_config();
//   if (cfg.has_value()) if (auto* log = cfg->config.get("log")) ...
//
// A file that others than its owner may write, or that belongs to neither root nor the running
// user, is ignored with a warning: its settings choose where logs go and whom panics reach.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "vesk_base/base/error.h"

namespace vesk_debug {

struct DebugConfigFile {
  std::optional<std::filesystem::path> config_file;
  std::string file_name = "debug.toml";

  // Seeks beside the executable, in the parent of the working folder, then {root}/etc.
  static DebugConfigFile new_locator();
  // Whether `path` may be trusted: owned by root or the running user, writable by no one else.
  static bool is_trusted(const std::filesystem::path& path);
};

struct DebugConfig {
  toml::table config;

  [[nodiscard]] static vesk_base::ZarvyResult<DebugConfig> load(const DebugConfigFile& file);
  // The text of a debug.toml read from `file`: fails InvalidFormat (or IoError for text that is
  // not UTF-8) without showing the content, which may hold an access token.
  [[nodiscard]] static vesk_base::ZarvyResult<DebugConfig> parse(std::string_view text, const std::string& file);
  // The process-wide result, computed once on the first call.
  static const vesk_base::ZarvyResult<DebugConfig>& get_config();
};

}  // namespace vesk_debug
