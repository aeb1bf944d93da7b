// Log levels and the log configuration of a process: the folder, the default module "global"
// and the named modules (a record's module is the first segment of its target), read from the
// `log` table of debug.toml and the two level overrides of the environment.
//
//   LogConfig config("/vesk/log/app/x");
//   config.add_mod(LogModuleConfig::new_default("vesk_wuq"));
//   VESK_TRY(config.load(*debug_toml.get("log")));
//
// Runs before any logger exists, so its messages are printed to standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "vesk_base/base/error.h"
#include "vesk_base/base/log.h"
#include "vesk_util_core/util/toml_helper.h"

namespace vesk_debug {

enum class LogLevel : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "off", "error", "warn", "info", "debug", "trace".
std::string_view log_level_text(LogLevel level);
// Exact lower-case match; anything else prints "invalid log level: " and gives Off.
LogLevel log_level_from_str(std::string_view text);
inline vesk_base::log::Level to_facade_level(LogLevel l) {
  return static_cast<vesk_base::log::Level>(static_cast<uint8_t>(l));
}

// Prints one line to standard output (the only visible channel before the logger runs).
void print_line(std::string_view text);

struct LogModuleConfig {
  std::string name;
  LogLevel level = LogLevel::Info;
  LogLevel console = LogLevel::Info;
  bool file = true;
  std::optional<std::string> file_name;
  uint64_t file_max_size = 10485760;
  uint32_t file_max_count = 10;
  uint32_t debug_info_flags = 0xffffffffu;

  static LogModuleConfig new_default(std::string_view name);
  void set_level(std::string_view text) { level = log_level_from_str(text); }
  void set_console(std::string_view text) { console = log_level_from_str(text); }
  // Reads one module table, then applies the environment overrides.
  void load(const toml::table& table);
};

class LogConfig {
 public:
  explicit LogConfig(std::filesystem::path log_dir);

  // Reads the `log` value of debug.toml; fails InvalidFormat when it is not a table.
  [[nodiscard]] vesk_base::ZarvyResult<void> load(const toml::node& node);
  // Inserts or wholly replaces the module of that name.
  void add_mod(LogModuleConfig mod);
  // Adds a module that shares the global output at a fixed level; never replaces one.
  void disable_module_log(std::string_view name, LogLevel level);

  std::map<std::string, LogModuleConfig, std::less<>> mod_list;
  std::filesystem::path log_dir;
  LogModuleConfig global;
};

}  // namespace vesk_debug

template <>
struct vesk_util::TomlStringParser<vesk_debug::LogLevel> {
  static vesk_base::ZarvyResult<vesk_debug::LogLevel> parse(std::string_view s) {
    return vesk_debug::log_level_from_str(s);
  }
};

template <>
struct fmt::formatter<vesk_debug::LogLevel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vesk_debug::LogLevel l, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk_debug::log_level_text(l), ctx);
  }
};
