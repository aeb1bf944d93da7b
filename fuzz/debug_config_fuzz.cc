// links: vesk_debug
// The debug.toml reader on arbitrary text: a configuration or an error, never a crash or an
// escaping exception. A file that parses also goes through the readers of its "log" and
// "report" tables, as the logger builder and the panic reporters read them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk_base/base/log.h"
#include "vesk_debug/bug_report/manager.h"
#include "vesk_debug/debug_config.h"
#include "vesk_debug/log/log_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  // The configuration readers print to standard output, as they run before any logger.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto cfg = vesk_debug::DebugConfig::parse(text, "debug.toml");
    if (!cfg.has_value()) return 0;
    if (const auto* log = cfg->config.get("log")) {
      vesk_debug::LogConfig config("/nonexistent/log");
      (void)config.load(*log);
    }
    (void)vesk_debug::BugReportManager::load_from_table(&cfg->config);
  } catch (...) {
    std::abort();  // nothing may escape the readers
  }
  return 0;
}
