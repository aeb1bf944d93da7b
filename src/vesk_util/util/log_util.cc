#include "vesk_util/util/log_util.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/text.h"
#include "vesk_debug/panic/panic.h"
#include "vesk_debug/time_format.h"

namespace vesk_util {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::log::Level;

constexpr std::string_view kLogFilterEnv = "VESK_LOG_FILTER";

int64_t now_ns() { return vesk_debug::unix_nanos(std::chrono::system_clock::now()); }

void fatal_to_log(std::string_view message, std::string_view file, unsigned line) {
  std::string text = "thread '" + vesk_debug::current_thread_name() + "' panicked at '" + std::string(message) + "'";
  if (!file.empty()) text += ": " + std::string(file) + ":" + std::to_string(line);
  VESK_LOG_ERROR("panic", "{}", text);
  vesk_base::log::flush();
}

}  // namespace

namespace util_internal {

std::optional<Level> parse_level(std::string_view s) {
  const std::string l = vesk_base::to_lower_ascii(s);
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

std::string file_line(const vesk_base::log::Record& r, int64_t unix_ns) {
  std::string out = "[" + vesk_debug::log_time_text(unix_ns, true) + "] ";
  out += vesk_base::log::level_name(r.level);
  out += " [";
  out += r.file.empty() ? std::string_view("<unnamed>") : r.file;
  out += ":" + std::to_string(r.line) + "] ";
  out += r.message;
  out += '\n';
  return out;
}

std::string console_line(const vesk_base::log::Record& r, int64_t unix_ns) {
  std::string t = vesk_debug::log_time_text(unix_ns, false);  // six fraction digits
  t.resize(t.size() - 3);
  std::string out = "[" + t + "] ";
  out += vesk_base::log::level_name(r.level);
  out += " [";
  out += r.target.empty() ? std::string_view("<unnamed>") : r.target;
  out += "] ";
  out += r.message;
  out += '\n';
  return out;
}

}  // namespace util_internal

// ---- RotatingFileWriter ----------------------------------------------------------------------

RotatingFileWriter::RotatingFileWriter(std::filesystem::path folder, std::string base_name, uint64_t rotate_size,
                                       size_t keep)
    : file_({std::move(folder), std::move(base_name), rotate_size, static_cast<uint32_t>(keep),
             /*rotate_at_size=*/true, /*unbuffered=*/true}) {}

std::filesystem::path RotatingFileWriter::current_path() const { return file_.current_path(); }

void RotatingFileWriter::write_line(std::string_view line) noexcept { file_.write(line.data(), line.size(), true); }

void RotatingFileWriter::flush() noexcept { file_.flush(); }

// ---- FilterLog -------------------------------------------------------------------------------

FilterLog::FilterLog(std::unique_ptr<RotatingFileWriter> file, Level level, std::optional<Level> console_level,
                     std::vector<ModuleLevel> caps)
    : file_(std::move(file)), level_(level), console_level_(console_level), caps_(std::move(caps)) {}

bool FilterLog::enabled(Level level, std::string_view target) const noexcept {
  if (level == Level::Off || level > level_) return false;
  for (const auto& cap : caps_) {
    if (target.starts_with(cap.module)) return level <= cap.level;
  }
  return true;
}

void FilterLog::write(const vesk_base::log::Record& record) noexcept {
  if (!enabled(record.level, record.target)) return;
  try {
    int64_t ns = now_ns();
    file_->write_line(util_internal::file_line(record, ns));
    if (console_level_ && record.level <= *console_level_) vesk_default_format(stderr, ns, record);
  } catch (...) {
    // Out of memory while formatting: the record is dropped.
  }
}

void FilterLog::flush() noexcept {
  file_->flush();
  std::fflush(stderr);
}

void vesk_default_format(std::FILE* out, int64_t unix_ns, const vesk_base::log::Record& record) {
  std::string line = util_internal::console_line(record, unix_ns);
  std::fwrite(line.data(), 1, line.size(), out);
}

const std::vector<ModuleLevel>& command_log_module_levels() {
  // The runtime's reactor and readiness layers, the two websocket layers, the runtime itself
  // and the HTTP server frame.
  static const std::vector<ModuleLevel> levels = {
      {"vesk_runtime::internal", Level::Info},   {"vesk_runtime::io", Level::Info},
      {"vesk_async_h1::websocket", Level::Info}, {"vesk_async_h1::ws", Level::Info},
      {"vesk_runtime", Level::Info},             {"vesk_util::interface::http_server", Level::Info},
  };
  return levels;
}

ZarvyResult<std::shared_ptr<FilterLog>> ModuleLog::new_logger(std::string_view name,
                                                              const std::filesystem::path& folder,
                                                              std::optional<std::string_view> level,
                                                              std::optional<std::string_view> console_level) {
  std::string level_text(level && !level->empty() ? *level : std::string_view("info"));
  std::optional<Level> parsed;
  if (const char* env = std::getenv(std::string(kLogFilterEnv).c_str())) parsed = util_internal::parse_level(env);
  if (!parsed) parsed = util_internal::parse_level(level_text);
  if (!parsed) {
    std::string msg = "init logger from env or str error! level=\"" + level_text + "\", unknown log level";
    std::printf("%s\n", msg.c_str());
    return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::string msg = "init logger failed! " + ec.message();
    std::printf("%s\n", msg.c_str());
    return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  std::string pid = std::to_string(::getpid());
  std::string base = name == "main" ? pid : std::string(name) + "_" + pid;

  std::optional<Level> console = Level::Trace;
  if (console_level) {
    if (*console_level == "none") {
      console = std::nullopt;
    } else if (auto l = util_internal::parse_level(*console_level); l && *console_level != "off") {
      console = *l;
    }
  }
  vesk_base::log::set_max_level(*parsed);
  return std::make_shared<FilterLog>(std::make_unique<RotatingFileWriter>(folder, base), *parsed, console,
                                     command_log_module_levels());
}

void init_log_internal(const std::filesystem::path& folder, std::string_view level) {
  vesk_base::set_fatal_hook(&fatal_to_log);
  auto logger = ModuleLog::new_logger("main", folder, level, std::nullopt);
  if (!logger) return;
  if (vesk_base::log::current_sink()) {
    std::printf("init default file log failed! attempted to set a logger after the logging system was already initialized\n");
    return;
  }
  vesk_base::log::set_sink(std::move(*logger));
}

void flush_log() { vesk_base::log::flush(); }

}  // namespace vesk_util
