// Sets up a process's logging once, at start: the log folder below the root, the process's
// own levels, the transport module, the `log` table of debug.toml, then installs the logger.
//
//   auto logger = VeskLoggerBuilder::new_app("qor-installer").level("info").console("info")
//                     .enable_wuq("info", "debug").build();
//   if (!logger) return -1;
//   std::move(*logger).start();
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_debug/log/flexi_logger.h"
#include "vesk_debug/log/log_config.h"

namespace vesk_debug {

class VeskLogger {
 public:
  VeskLogger(FlexiLogger logger, LogConfig config) : logger_(std::move(logger)), config_(std::move(config)) {}
  // Installs the logger as the process's sink and logs the start-up information.
  void start() &&;
  static void display_debug_info(uint32_t flags);

  const FlexiLogger& logger() const { return logger_; }
  const LogConfig& config() const { return config_; }

 private:
  FlexiLogger logger_;
  LogConfig config_;
};

class VeskLoggerBuilder {
 public:
  // Log folder {root}/log/app/<name> for an application, else {root}/log/<name>.
  VeskLoggerBuilder(std::string_view name, bool is_app);
  static VeskLoggerBuilder new_app(std::string_view name) { return VeskLoggerBuilder(name, true); }

  VeskLoggerBuilder& level(std::string_view text);
  VeskLoggerBuilder& console(std::string_view text);
  VeskLoggerBuilder& enable_wuq(std::optional<std::string_view> level, std::optional<std::string_view> console);
  VeskLoggerBuilder& disable_file_config(bool disable);
  VeskLoggerBuilder& target(std::unique_ptr<VeskLogTarget> t);

  [[nodiscard]] static vesk_base::ZarvyResult<LogModuleConfig> new_module(
      std::string_view name, std::string_view file_name, std::optional<std::string_view> level,
      std::optional<std::string_view> console);

  [[nodiscard]] vesk_base::ZarvyResult<VeskLogger> build();

  const LogConfig& config() const { return config_; }

 private:
  std::vector<std::unique_ptr<VeskLogTarget>> targets_;
  LogConfig config_;
  bool disable_file_config_ = false;
};

// The platform libraries' own log modules that build() quiets, by role, in order.
struct QuietedModule {
  std::string_view name;
  LogLevel level;
};
const std::vector<QuietedModule>& quieted_modules();

// Whether the start-up information shows this environment variable's value, not only its name.
bool env_value_shown(std::string_view name);

}  // namespace vesk_debug
