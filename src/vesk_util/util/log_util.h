// The command log of process-control commands: a small file logger (size-rotated files named
// after the process id, a copy on standard error) that needs only a folder and a level text,
// and caps a few chatty platform modules at info. It is not the process logger and is never
// configured by debug.toml.
//
//   init_log_internal(get_log_dir("svc-status"), "trace");
//   ...
//   flush_log();
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/base/log.h"
#include "vesk_debug/log/rotating_file.h"

namespace vesk_util {

using vesk_base::ZarvyResult;

struct ModuleLevel {
  std::string module;  // a target prefix
  vesk_base::log::Level level;  // the most verbose level let through
};

// Size-rotated files in one folder: <base>_rCURRENT.log moves to <base>_rNNNNN.log right after
// the write that brings it to the rotation size; at most `keep` numbered files stay. Each line
// is in the file when write_line returns, since a command may end the process with _exit.
class RotatingFileWriter {
 public:
  RotatingFileWriter(std::filesystem::path folder, std::string base_name, uint64_t rotate_size = 10485760,
                     size_t keep = 20);

  // Appends one line; a failed write drops it.
  void write_line(std::string_view line) noexcept;
  void flush() noexcept;
  std::filesystem::path current_path() const;

 private:
  vesk_debug::RotatingFile file_;
};

// The logger handed to the process: the file writer with its console copy, behind the caps.
class FilterLog : public vesk_base::log::Sink {
 public:
  FilterLog(std::unique_ptr<RotatingFileWriter> file, vesk_base::log::Level level,
            std::optional<vesk_base::log::Level> console_level, std::vector<ModuleLevel> caps);

  bool enabled(vesk_base::log::Level level, std::string_view target) const noexcept override;
  void write(const vesk_base::log::Record& record) noexcept override;
  void flush() noexcept override;

  vesk_base::log::Level level() const { return level_; }
  RotatingFileWriter& file() { return *file_; }

 private:
  std::unique_ptr<RotatingFileWriter> file_;
  vesk_base::log::Level level_;
  std::optional<vesk_base::log::Level> console_level_;  // nullopt: no console copy
  std::vector<ModuleLevel> caps_;
};

struct ModuleLog {
  // name "main" names the files after the process id alone, any other name "<name>_<pid>".
  // The level text defaults to info; VESK_LOG_FILTER, when set and valid, wins over it.
  [[nodiscard]] static ZarvyResult<std::shared_ptr<FilterLog>> new_logger(
      std::string_view name, const std::filesystem::path& folder, std::optional<std::string_view> level,
      std::optional<std::string_view> console_level);
};

// The six platform modules capped at info.
const std::vector<ModuleLevel>& command_log_module_levels();

// Builds the command log and installs it as the process's logger; failures are printed.
void init_log_internal(const std::filesystem::path& folder, std::string_view level);

// "[%Y-%m-%d %H:%M:%S%.3f] LEVEL [target] message"
void vesk_default_format(std::FILE* out, int64_t unix_ns, const vesk_base::log::Record& record);

void flush_log();

namespace util_internal {
// "[<time with offset>] LEVEL [file:line] message"
std::string file_line(const vesk_base::log::Record& r, int64_t unix_ns);
std::string console_line(const vesk_base::log::Record& r, int64_t unix_ns);
// A level name, any case; nullopt for anything else.
std::optional<vesk_base::log::Level> parse_level(std::string_view s);
}  // namespace util_internal

}  // namespace vesk_util
