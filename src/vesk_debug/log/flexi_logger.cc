/*
 * Routes each log record to its module's writer, which formats it as a line for a size-rotated
 * file, standard error or both. Building starts with the global module, because modules without a
 * file name of their own share its writer. At run time the record's target picks the module
 * through a per-thread cache, the module's level decides whether the record goes on, and the
 * writer applies its own filter before formatting. Extra targets then get an owned copy. The
 * module list is fixed once building ends, which lets threads look modules up without a lock.
 */
#include "vesk_debug/log/flexi_logger.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "vesk_debug/log/line_format.h"
#include "vesk_debug/log/log_filter.h"
#include "vesk_debug/log/rotating_file.h"
#include "vesk_debug/thread_id.h"
#include "vesk_debug/time_format.h"

namespace vesk_debug {
namespace log_internal {
namespace {

using vesk_base::log::Level;
using vesk_base::log::Record;

constexpr std::string_view kTarget = "vesk_debug::log::flexi_logger";

std::mutex& stderr_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The lock is held across the whole loop, so a line that takes several partial writes is not mixed
// with a line from another module's writer.
void write_stderr(const char* p, size_t n) {
  std::lock_guard lock(stderr_mu());
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the record is dropped
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// One module's writer: its filter, its console level and its files, if any.
class PlatformLogger {
 public:
  PlatformLogger(Filter filter, LogLevel console, std::optional<FileSpec> file, const vesk_base::Clock& clock)
      : filter_(std::move(filter)), console_(console), clock_(clock) {
    if (file) {
      // The callback keeps `this`, so the object must stay at one address; make_shared builds it
      // in place and it is handed on by pointer.
      file->lost_notice = [this](uint64_t lost, int err) { return lost_line(lost, err); };
      file_ = std::make_unique<RotatingFile>(std::move(*file));
    }
    // With one unnamed directive and no pattern, the target and message cannot change the verdict,
    // so passes() needs a single comparison. The next line reads the first directive
    // unconditionally: a filter without directives must not be passed in.
    simple_ = filter_.directives.size() == 1 && !filter_.directives[0].name && !filter_.pattern;
    simple_level_ = filter_.directives[0].level;
  }

  void log(const Record& r) noexcept {
    try {
      if (!passes(r)) return;
      const int64_t now = now_ns();  // the wall time stamped on the line
      uint64_t thread = current_thread_number();
      thread_local fmt::memory_buffer buf;
      buf.clear();
      if (file_) {
        const bool flush_now = r.level == Level::Error;
        // The line is formatted straight into the file's own buffer, within the bound given. When
        // that is declined, the same line is built in `buf` and handed over as bytes. Error lines
        // ask for an immediate flush in both cases.
        if (!file_->write_in_place(file_line_bound(r), flush_now,
                                   [&](char* out) { return write_file_line(out, r, now, thread); })) {
          append_file_line(buf, r, now, thread);
          file_->write(buf.data(), buf.size(), flush_now);
        }
        if (console_ != LogLevel::Off && static_cast<uint8_t>(r.level) <= static_cast<uint8_t>(console_)) {
          buf.clear();
          append_console_line(buf, r, now, thread);
          write_stderr(buf.data(), buf.size());
        }
        return;
      }
      // Without a file, the console level selects only the form of the line: Off gives the plain
      // form, yet the record is still written to standard error.
      if (console_ != LogLevel::Off) {
        append_console_line(buf, r, now, thread);
      } else {
        append_plain_line(buf, r);
      }
      write_stderr(buf.data(), buf.size());
    } catch (...) {
      // A record that cannot be written is dropped.
    }
  }

  void flush() noexcept {
    if (file_) file_->flush();
  }

  bool wait_for_removal(std::chrono::milliseconds limit) { return !file_ || file_->wait_for_removal(limit); }

 private:
  int64_t now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.system_now().time_since_epoch()).count();
  }

  // Said in the file once it can be written again, before the lines that follow the loss.
  std::string lost_line(uint64_t lost, int err) const {
    const std::string message = fmt::format("write log file failed! {} lines lost: {}", lost, std::strerror(err));
    return file_line(Record{Level::Warn, kTarget, message, __FILE__, __LINE__}, now_ns(), current_thread_number());
  }

  bool passes(const Record& r) const {
    auto lv = static_cast<uint8_t>(r.level);
    // Larger values are more verbose and Off is the lowest, so a record passes when its level is
    // at or below the limit: with a limit of Info, Warn passes and Debug does not.
    if (simple_) return lv <= static_cast<uint8_t>(simple_level_);
    if (lv > static_cast<uint8_t>(filter_.level_for(r.target))) return false;
    return !filter_.pattern || r.message.find(*filter_.pattern) != std::string_view::npos;
  }

  Filter filter_;
  bool simple_ = true;
  LogLevel simple_level_ = LogLevel::Off;
  LogLevel console_;
  std::unique_ptr<RotatingFile> file_;
  // Held by reference: the clock must outlive each logger built with it.
  const vesk_base::Clock& clock_;
};

bool wait_for_log_removal(const FlexiModuleLogger& m, std::chrono::milliseconds limit) {
  return m.platform().wait_for_removal(limit);
}

}  // namespace log_internal

VeskLogRecord VeskLogRecord::from(const vesk_base::log::Record& r) {
  VeskLogRecord v{zarvy_time_now(), std::nullopt, std::string(r.target), std::string(r.message),
                  std::nullopt, r.level};
  // File and line are set together or both left empty, so a target never sees a line number
  // without its file.
  if (!r.file.empty()) {
    v.file = std::string(r.file);
    v.line = r.line;
  }
  return v;
}

vesk_base::ZarvyResult<FlexiModuleLogger> FlexiModuleLogger::create(const std::filesystem::path& log_dir,
                                                                    LogModuleConfig config, const vesk_base::Clock& clock) {
  print_line(fmt::format("new logger: dir={}, name={}, level={}, console={}", log_dir.string(), config.name,
                         config.level, config.console));
  std::string pid = std::to_string(::getpid());
  // With pid 4711 the global module gets "4711", and a module with file name "wuq" gets
  // "wuq_4711"; without a file name, its module name takes that place.
  std::string base = config.name == "global" ? pid : config.file_name.value_or(config.name) + "_" + pid;

  std::optional<log_internal::Filter> filter;
  if (const char* text = std::getenv(log_internal::kLogFilterEnv)) {
    auto parsed = log_internal::Filter::parse(text);
    if (!parsed) {
      print_line(fmt::format("invalid {}, use module config: mod={}, value={}", log_internal::kLogFilterEnv,
                             config.name, text));
    } else {
      for (const auto& d : parsed->directives) {
        // An unnamed directive addresses the global module alone: "debug" raises global and leaves
        // a module such as "vesk_wuq" at its configured level. The first directive that applies
        // wins.
        bool applies = d.name ? *d.name == config.name : config.name == "global";
        if (!applies) continue;
        print_line(fmt::format("new logger level from {}: mod={}, level={}", log_internal::kLogFilterEnv, config.name,
                               d.level));
        config.level = config.console = d.level;
        // This may empty the list being iterated, so `d` must be read before it and the loop must
        // end right after it.
        filter = std::move(parsed);
        break;
      }
    }
  }
  if (!filter) {
    // One filter serves both file and console, so it has to admit the more verbose of the two.
    LogLevel top = std::max(config.level, config.console);
    print_line(fmt::format("new logger: mod={}, level={}", config.name, top));
    filter = log_internal::Filter::single(top);
  }

  std::optional<FileSpec> file;
  if (config.file) {
    std::error_code ec;
    if (!create_private_dirs(log_dir, ec)) {
      std::string text = fmt::format("init logger failed! create log dir {}: {}", log_dir.string(), ec.message());
      print_line(text);
      return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Unknown, std::move(text));
    }
    file = FileSpec{log_dir, base, config.file_max_size, config.file_max_count};
  }
  FlexiModuleLogger m;
  // config.console is read here, so `config` may be moved only afterwards.
  m.logger_ = std::make_shared<log_internal::PlatformLogger>(std::move(*filter), config.console, std::move(file), clock);
  m.config_ = std::move(config);
  return m;
}

// The shared writer keeps the filter and console level it was built with. Of the settings given
// here, the level decides what reaches that writer, and it cannot make the writer accept more.
FlexiModuleLogger FlexiModuleLogger::sharing(const FlexiModuleLogger& other, LogModuleConfig config) {
  FlexiModuleLogger m;
  m.logger_ = other.logger_;
  m.config_ = std::move(config);
  return m;
}

vesk_base::ZarvyResult<FlexiLogger> FlexiLogger::create(const LogConfig& config,
                                                        std::vector<std::unique_ptr<VeskLogTarget>> targets,
                                                        const vesk_base::Clock& clock) {
  VESK_TRY(auto global, FlexiModuleLogger::create(config.log_dir, config.global, clock));
  if (config.global.file) remove_earlier_process_logs(config.log_dir, ::getpid(), kKeptProcessLogs);
  FlexiLogger logger(std::move(global));
  // Taken from the built module, not from `config`, because the environment variable may have
  // changed the level.
  LogLevel top = logger.global_.config().level;
  for (const auto& [name, mod] : config.mod_list) {
    if (mod.file_name) {
      auto m = FlexiModuleLogger::create(config.log_dir, mod, clock);
      if (!m) continue;  // its records go to the global module
      print_line(fmt::format("new logger mod with isolate file: {} {}", name, m->config().level));
      top = std::max(top, m->config().level);
      logger.loggers_.emplace_back(name, std::move(*m));
    } else {
      print_line(fmt::format("new logger mod clone from global: {} {}", name, mod.level));
      top = std::max(top, mod.level);
      logger.loggers_.emplace_back(name, FlexiModuleLogger::sharing(logger.global_, mod));
    }
  }
  logger.max_level_ = top;
  logger.targets_ = std::move(targets);
  return logger;
}

namespace {

// Starts at 1 because a fresh ModuleCache carries logger_id 0, which must match no logger. Relaxed
// order is enough, as only uniqueness counts.
std::atomic<uint64_t> g_next_logger_id{1};

// The module of recently seen targets, per thread, keyed by the target text's address and
// length: targets are string literals, so an address names one text for the whole process.
struct ModuleCache {
  static constexpr size_t kSlots = 32;
  struct Slot {
    const char* data = nullptr;
    size_t size = 0;
    uint32_t index = 0;  // into loggers_, kGlobalIndex for the global module
  };
  uint64_t logger_id = 0;
  Slot slots[kSlots];
};
constexpr uint32_t kGlobalIndex = UINT32_MAX;
constinit thread_local ModuleCache t_module_cache;

}  // namespace

FlexiLogger::FlexiLogger(FlexiModuleLogger global)
    : id_(g_next_logger_id.fetch_add(1, std::memory_order_relaxed)), global_(std::move(global)) {}

// The new object takes a fresh id too, so no thread reuses entries cached under the old one. The
// source is left without a writer and must not be logged to or flushed.
FlexiLogger::FlexiLogger(FlexiLogger&& o) noexcept
    : id_(g_next_logger_id.fetch_add(1, std::memory_order_relaxed)),
      global_(std::move(o.global_)),
      loggers_(std::move(o.loggers_)),
      targets_(std::move(o.targets_)),
      max_level_(o.max_level_) {
  // The moved-from logger has no modules left: its cached indexes must not be used.
  o.id_ = g_next_logger_id.fetch_add(1, std::memory_order_relaxed);
}

uint32_t FlexiLogger::module_index(std::string_view target) const {
  // "vesk_wuq::a" gives "vesk_wuq". Without "::" find returns npos and the whole target is the
  // segment.
  auto segment = target.substr(0, target.find("::"));
  for (size_t i = 0; i < loggers_.size(); ++i) {
    if (loggers_[i].first == segment) return static_cast<uint32_t>(i);
  }
  return kGlobalIndex;
}

const FlexiModuleLogger& FlexiLogger::get_logger(std::string_view target) const {
  auto& c = t_module_cache;
  if (c.logger_id != id_) {
    c = ModuleCache{};
    c.logger_id = id_;
  }
  auto key = reinterpret_cast<uintptr_t>(target.data());
  // For a text at address 0x1000 with length 12 this is (512 ^ 2 ^ 12) % 32 = 526 % 32, slot 14.
  // Targets that collide simply overwrite each other's entry.
  auto& slot = c.slots[((key >> 3) ^ (key >> 11) ^ target.size()) % ModuleCache::kSlots];
  // The null test matters for a target with null data and size 0: it equals an unused slot, whose
  // index 0 would wrongly select the first configured module.
  if (slot.data != target.data() || slot.size != target.size() || !slot.data) {
    slot.index = module_index(target);
    slot.data = target.data();
    slot.size = target.size();
  }
  return slot.index == kGlobalIndex ? global_ : loggers_[slot.index].second;
}

bool FlexiLogger::enabled(vesk_base::log::Level level, std::string_view target) const noexcept {
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(get_logger(target).config().level);
}

void FlexiLogger::write(const vesk_base::log::Record& record) noexcept {
  const auto& m = get_logger(record.target);
  // Repeats the test of enabled(), so a caller that skips that check still gets the module's level
  // applied.
  if (static_cast<uint8_t>(record.level) > static_cast<uint8_t>(m.config().level)) return;
  m.platform().log(record);
  if (targets_.empty()) return;
  try {
    // One copy is made for all targets, and only when there are any. If making it throws, the
    // targets miss the record, but its line has already gone to the writer.
    auto copy = VeskLogRecord::from(record);
    for (auto& t : targets_) t->on_log(copy);
  } catch (...) {
  }
}

void FlexiLogger::flush() noexcept {
  global_.platform().flush();
  // Modules that share the global writer flush it again here.
  for (auto& [name, m] : loggers_) m.platform().flush();
}

}  // namespace vesk_debug
