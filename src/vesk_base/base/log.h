// The logging front every module writes through. A record is a level, a target (the module
// path of the emitting code, "vesk_base::codec::raw::raw_types") and a message. One sink per
// process receives every enabled record; the logging backend installs the real one, tests a
// capturing one.
//
//   VESK_LOG_ERROR("vesk_base::base::error", "unknown error code: {}", x);
//
// A target is a string literal (or other text that lives as long as the process): sinks may
// remember per-target decisions by the text's address.
// A disabled record costs one relaxed load and a compare: the arguments are not formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vesk_base::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view file;  // repository-relative source path
  uint32_t line;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; must not throw.
  virtual void write(const Record& record) noexcept = 0;
  virtual void flush() noexcept {}
  // Whether a record of this level and target would be kept; the front asks it only after
  // the global level check passed.
  virtual bool enabled(Level level, std::string_view target) const noexcept {
    (void)level;
    (void)target;
    return true;
  }
};

namespace internal {
inline std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(Level::Warn)};
void emit(Level level, std::string_view target, std::string_view file, uint32_t line,
          std::string_view message) noexcept;
bool sink_enabled(Level level, std::string_view target) noexcept;
}  // namespace internal

// The highest level any target may log at; records above it are dropped before formatting.
inline void set_max_level(Level level) {
  internal::g_max_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}
inline Level max_level() {
  return static_cast<Level>(internal::g_max_level.load(std::memory_order_relaxed));
}
inline bool enabled(Level level) {
  return static_cast<uint8_t>(level) <= internal::g_max_level.load(std::memory_order_relaxed) &&
         level != Level::Off;
}
// Whether a record of this level and target would be kept at all: for work done only to
// build a record's text.
inline bool enabled(Level level, std::string_view target) {
  return enabled(level) && internal::sink_enabled(level, target);
}

// Installs the process-wide sink (nullptr: records go to standard error). Returns the previous.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();
void flush() noexcept;

template <class... Args>
void log_fmt(Level level, std::string_view target, std::string_view file, uint32_t line,
             fmt::format_string<Args...> fmt_str, Args&&... args) noexcept {
  if (!internal::sink_enabled(level, target)) return;
  try {
    // Straight into the buffer (fmt::appender): a back_inserter would go through a copy.
    fmt::memory_buffer buf;
    fmt::format_to(fmt::appender(buf), fmt_str, std::forward<Args>(args)...);
    internal::emit(level, target, file, line, std::string_view(buf.data(), buf.size()));
  } catch (...) {
    // A record that cannot be formatted (out of memory) is dropped, never thrown.
  }
}

// Keeps every record it receives; for tests.
class CapturingSink : public Sink {
 public:
  struct Captured {
    Level level;
    std::string target;
    std::string message;
  };
  void write(const Record& record) noexcept override;
  std::vector<Captured> records() const;
  // Messages of the records at `level` (and `target` when given), in order.
  std::vector<std::string> messages(Level level, std::string_view target = {}) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Captured> records_;
};

// Installs a capturing sink and the trace level for one scope; restores both after.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

// The records' entry from the macros below. Being a cold call, it makes the compiler lay the
// record out of the caller's way: a disabled record falls straight through its level check
// instead of jumping over the record's code. The formatting itself stays in log_fmt.
template <class... Args>
[[gnu::cold, gnu::noinline]] void log_fmt_cold(Level level, std::string_view target, std::string_view file, uint32_t line,
                                               fmt::format_string<Args...> fmt_str, Args&&... args) noexcept {
  log_fmt(level, target, file, line, fmt_str, std::forward<Args>(args)...);
}

}  // namespace vesk_base::log

#define VESK_LOG(level, target, ...)                                                     \
  do {                                                                                   \
    if (::vesk_base::log::enabled(level))                                                \
      ::vesk_base::log::log_fmt_cold(level, target, __FILE__, __LINE__, __VA_ARGS__);   \
  } while (0)
#define VESK_LOG_ERROR(target, ...) VESK_LOG(::vesk_base::log::Level::Error, target, __VA_ARGS__)
#define VESK_LOG_WARN(target, ...) VESK_LOG(::vesk_base::log::Level::Warn, target, __VA_ARGS__)
#define VESK_LOG_INFO(target, ...) VESK_LOG(::vesk_base::log::Level::Info, target, __VA_ARGS__)
#define VESK_LOG_DEBUG(target, ...) VESK_LOG(::vesk_base::log::Level::Debug, target, __VA_ARGS__)
#define VESK_LOG_TRACE(target, ...) VESK_LOG(::vesk_base::log::Level::Trace, target, __VA_ARGS__)
