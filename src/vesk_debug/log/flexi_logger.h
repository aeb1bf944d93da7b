// The process logger: dispatches each record to the logger of its module (the first segment
// of its target, "global" when unconfigured). A module logger writes size-rotated files
//   {log_dir}/<file_name>_<pid>_rCURRENT.log  ->  <file_name>_<pid>_r00000.log, ...
// (the global module without the "<file_name>_" part) and a copy to standard error. It plugs
// into the logging front as its Sink.
//
//   VESK_TRY(auto logger, FlexiLogger::create(config, {}));
//   vesk_base::log::set_sink(std::make_shared<FlexiLogger>(std::move(logger)));
//
// A failed write (full disk, removed folder) drops the record; nothing here throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_base/base/error.h"
#include "vesk_base/base/log.h"
#include "vesk_debug/log/line_format.h"
#include "vesk_debug/log/log_config.h"

namespace vesk_debug {

// The copy of a record handed to extra targets.
struct VeskLogRecord {
  uint64_t time;  // zarvy time, microseconds since 1601-01-01 UTC
  std::optional<std::string> file;
  std::string target;
  std::string content;
  std::optional<uint32_t> line;
  vesk_base::log::Level level;

  static VeskLogRecord from(const vesk_base::log::Record& r);
};

// An extra target; called from any thread.
class VeskLogTarget {
 public:
  virtual ~VeskLogTarget() = default;
  virtual void on_log(const VeskLogRecord& record) noexcept = 0;
};

namespace log_internal {
class PlatformLogger;
}  // namespace log_internal

class FlexiModuleLogger {
 public:
  // Builds the module's own writer; creates `log_dir` (files are opened at the first write).
  [[nodiscard]] static vesk_base::ZarvyResult<FlexiModuleLogger> create(const std::filesystem::path& log_dir,
                                                                        LogModuleConfig config,
                                                                        const vesk_base::Clock& clock = vesk_base::real_clock());
  // A module that writes through another module's writer under its own settings.
  static FlexiModuleLogger sharing(const FlexiModuleLogger& other, LogModuleConfig config);

  const LogModuleConfig& config() const { return config_; }
  log_internal::PlatformLogger& platform() const { return *logger_; }

 private:
  std::shared_ptr<log_internal::PlatformLogger> logger_;
  LogModuleConfig config_;
};

class FlexiLogger : public vesk_base::log::Sink {
 public:
  // At its start the logger removes the files of earlier processes in its folder but those of
  // this many, the latest written, and of processes still running: each run leaves its set.
  static constexpr size_t kKeptProcessLogs = 10;

  // Fails only when the global module's writer cannot be built.
  [[nodiscard]] static vesk_base::ZarvyResult<FlexiLogger> create(
      const LogConfig& config, std::vector<std::unique_ptr<VeskLogTarget>> targets,
      const vesk_base::Clock& clock = vesk_base::real_clock());

  FlexiLogger(FlexiLogger&& o) noexcept;
  FlexiLogger& operator=(FlexiLogger&&) = delete;

  // The module logger for a record target (a string literal, as every log target is).
  const FlexiModuleLogger& get_logger(std::string_view target) const;
  LogLevel max_level() const { return max_level_; }

  bool enabled(vesk_base::log::Level level, std::string_view target) const noexcept override;
  void write(const vesk_base::log::Record& record) noexcept override;
  void flush() noexcept override;

 private:
  explicit FlexiLogger(FlexiModuleLogger global);
  uint32_t module_index(std::string_view target) const;

  uint64_t id_;  // keys the per-thread module cache; unique per logger object
  FlexiModuleLogger global_;
  // A handful of modules: a linear scan beats hashing the segment.
  std::vector<std::pair<std::string, FlexiModuleLogger>> loggers_;
  std::vector<std::unique_ptr<VeskLogTarget>> targets_;
  LogLevel max_level_ = LogLevel::Off;
};

namespace log_internal {
// Blocks until the module's files have been pruned after its latest rotation, or `limit` has
// passed; true in the first case (and for a module without files). For tests.
bool wait_for_log_removal(const FlexiModuleLogger& m, std::chrono::milliseconds limit);
// The environment variable holding a filter text that overrides module levels.
inline constexpr const char* kLogFilterEnv = "VESK_LOG_FILTER";
}  // namespace log_internal

}  // namespace vesk_debug
