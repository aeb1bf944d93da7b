/*
 * Builds the process logger from settings made in code and from the debug configuration, then
 * installs it as the sink of the logging front. The builder gathers levels, modules and extra
 * targets; build merges the file settings over them and hands everything to the logger. Starting
 * it sets the front's maximum level, installs the sink and then logs some facts about the process.
 * Until the sink is in place, messages are printed directly.
 */
#include "vesk_debug/log/vesk_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

#include "vesk_base/base/fatal.h"
#include "vesk_debug/build_info.h"
#include "vesk_debug/debug_config.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vesk_debug {
namespace {
constexpr std::string_view kTarget = "vesk_debug::log::vesk_log";
// Set by the first start and not reset here, so a process installs one logger at most.
std::atomic<bool> g_started{false};
}  // namespace

bool env_value_shown(std::string_view name) {
  // The system's own settings that choose levels, places, numbers and waits. A URL may carry
  // a user and password, so the chain's address is left out.
  static constexpr std::string_view kShown[] = {
      "VESK_CHANNEL",
      "VESK_CMD_LOG",
      "VESK_CONSOLE_LOG_LEVEL",
      "VESK_FILE_LOG_LEVEL",
      "VESK_LOG_FILTER",
      "VESK_META_DEV_HOST",
      "VESK_META_TEST_HOST",
      "VESK_WORKER_THREADS",
      "QOR_INSTALLER_CHAIN_TIMEOUT",
      "QOR_INSTALLER_INIT_DIR",
      "QOR_INSTALLER_OS_RELEASE",
      "QOR_NAMED_DATA_CHUNK_PORT",
      "QOR_NAMED_DATA_FILE_PORT",
      "QOR_NAMED_DATA_FIRST_WAIT_MS",
      "QOR_NAMED_DATA_LOCAL_CHUNK_PORT",
  };
  // Names must match exactly, case included; a variable missing from the list has its value
  // withheld.
  return std::find(std::begin(kShown), std::end(kShown), name) != std::end(kShown);
}

const std::vector<QuietedModule>& quieted_modules() {
  // The reactor, poller, task runtime, WebSocket and HTTP framework roles are served by
  // Boost.Asio and our own code; none of them writes records through the logging front, so
  // there is no library module to quiet.
  static const std::vector<QuietedModule> mods;
  return mods;
}

// The flag picks which of the two log folders the name is resolved in.
VeskLoggerBuilder::VeskLoggerBuilder(std::string_view name, bool is_app)
    : config_(is_app ? vesk_util::root_layout().app_log_dir(name)
                     : vesk_util::root_layout().log_dir(name)) {
  if (name.empty()) vesk_fatal("logger name must not be empty");
}

VeskLoggerBuilder& VeskLoggerBuilder::level(std::string_view text) {
  config_.global.set_level(text);
  return *this;
}

VeskLoggerBuilder& VeskLoggerBuilder::console(std::string_view text) {
  config_.global.set_console(text);
  return *this;
}

VeskLoggerBuilder& VeskLoggerBuilder::enable_wuq(std::optional<std::string_view> level,
                                                 std::optional<std::string_view> console) {
  // The module's records go under "vesk_wuq" while its file is named "wuq"; levels not given stay
  // at the module defaults.
  auto mod = new_module("vesk_wuq", "wuq", level, console);
  if (mod) config_.add_mod(std::move(*mod));
  return *this;
}

VeskLoggerBuilder& VeskLoggerBuilder::disable_file_config(bool disable) {
  disable_file_config_ = disable;
  return *this;
}

// Takes ownership; the targets gathered here move into the logger in build.
VeskLoggerBuilder& VeskLoggerBuilder::target(std::unique_ptr<VeskLogTarget> t) {
  targets_.push_back(std::move(t));
  return *this;
}

vesk_base::ZarvyResult<LogModuleConfig> VeskLoggerBuilder::new_module(std::string_view name,
                                                                     std::string_view file_name,
                                                                     std::optional<std::string_view> level,
                                                                     std::optional<std::string_view> console) {
  auto mod = LogModuleConfig::new_default(name);
  if (level) mod.set_level(*level);
  // Applied after the level, so an explicit console text has the last word.
  if (console) mod.set_console(*console);
  mod.file_name = std::string(file_name);
  return mod;
}

// Moves the targets and the configuration out, so a builder serves for one build.
vesk_base::ZarvyResult<VeskLogger> VeskLoggerBuilder::build() {
  // Runs before the file settings load, so a table in the file can still replace a quieted
  // module's entry.
  for (const auto& q : quieted_modules()) config_.disable_module_log(q.name, q.level);
  if (!disable_file_config_) {
    const auto& dc = DebugConfig::get_config();
    // Without a debug configuration, or without a "log" key in it, the settings made in code stand
    // as they are.
    if (dc.has_value()) {
      if (const auto* log = dc->config.get("log")) {
        auto r = config_.load(*log);
        // A failed load is printed and the build goes on; a failure to create the logger, in
        // contrast, is returned to the caller.
        if (!r) print_line("load log config error! " + r.error().to_string());
      }
    }
  }
  // The logger is created from the configuration before the next line moves it away.
  VESK_TRY(auto logger, FlexiLogger::create(config_, std::move(targets_)));
  return VeskLogger(std::move(logger), std::move(config_));
}

void VeskLogger::start() && {
  // Read before the logger is moved into the sink below.
  LogLevel top = logger_.max_level();
  print_line(fmt::format("log max level: {}", top));
  // The exchange sets the flag and gives its old value in one step, so of two threads starting at
  // once just one gets past here.
  if (g_started.exchange(true)) {
    print_line("install process logger failed! err=a process logger is already installed");
    return;
  }
  uint32_t flags = config_.global.debug_info_flags;
  vesk_base::log::set_max_level(to_facade_level(top));
  vesk_base::log::set_sink(std::make_shared<FlexiLogger>(std::move(logger_)));
  // Comes after the sink is installed, since these lines are ordinary log records and should reach
  // it.
  display_debug_info(flags);
}

// Bit 1 of the flags adds the command line and bit 2 the environment, so 3 gives both; the folder
// and version are logged with either bit or none.
void VeskLogger::display_debug_info(uint32_t flags) {
  if (!vesk_base::log::enabled(vesk_base::log::Level::Info)) return;
  if (flags & 1) {
    // Linux gives the arguments here as one run of bytes, each ended by a zero byte. For "a", "bc"
    // that is 5 bytes: the ends are found at 1 and 4, and the loop stops at position 5.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    while (pos < all.size()) {
      auto end = all.find('\0', pos);
      // A last argument without its zero byte still gets logged.
      if (end == std::string::npos) end = all.size();
      VESK_LOG_INFO(kTarget, "arg: {}", std::string_view(all).substr(pos, end - pos));
      pos = end + 1;
    }
  }
  // The error_code form does not throw, for instance when the folder has been deleted; the error
  // text is then logged in place of the path.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  VESK_LOG_INFO(kTarget, "current dir: {}", ec ? ec.message() : cwd.string());
  VESK_LOG_INFO(kTarget, "current version: {}", build_info().version);
  if (flags & 2) {
    // Every name, but values only of the settings known to hold none: any other value may be a
    // credential, the system's own variables included (an archive's password).
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      // Splits at the first equals sign, so a value that contains one stays whole. An entry
      // without any is logged as a bare name.
      auto eq = entry.find('=');
      auto name = entry.substr(0, eq);
      if (eq != std::string_view::npos && env_value_shown(name)) {
        VESK_LOG_INFO(kTarget, "env: {}: {}", name, entry.substr(eq + 1));
      } else {
        VESK_LOG_INFO(kTarget, "env: {}", name);
      }
    }
  }
}

}  // namespace vesk_debug
