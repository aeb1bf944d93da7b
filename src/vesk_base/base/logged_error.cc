/*
 * Builds errors and writes their log lines, either every time or through a limiter. limited_error
 * leaves the line to limited_line, which consults the level, then the count of live unlimited
 * scopes, then the limiter. Limiters for individual causes come from one static table shared by
 * all threads.
 */
#include "vesk_base/base/logged_error.h"

#include <array>
#include <atomic>
#include <functional>
#include <utility>

#include "vesk_base/base/log.h"

namespace vesk_base {

namespace {

// Open addressing over slots claimed once and never given back: lock-free, since the lines it
// limits come from every receiving thread at once.
class CauseLimiters {
 public:
  // Probes linearly from the hashed slot, wrapping from 511 to 0. Zero marks a free slot, so a
  // cause must be non-zero.
  LogLimiter& of(uintptr_t cause) {
    const size_t start = std::hash<uintptr_t>{}(cause) % kSlots;
    for (size_t i = 0; i < kSlots; ++i) {
      Slot& s = slots_[(start + i) % kSlots];
      uintptr_t held = s.cause.load(std::memory_order_relaxed);
      // A lost exchange loads the winner's cause into held, so the next check still finds the slot
      // when another thread has just claimed it for the same cause.
      if (held == 0 && s.cause.compare_exchange_strong(held, cause, std::memory_order_relaxed)) return s.limiter;
      if (held == cause) return s.limiter;
    }
    return overflow_;
  }

 private:
  static constexpr size_t kSlots = 512;
  struct Slot {
    std::atomic<uintptr_t> cause{0};
    LogLimiter limiter;
  };
  std::array<Slot, kSlots> slots_;
  LogLimiter overflow_;
};

// Live ScopedUnlimitedLines.
std::atomic<int> g_unlimited{0};

}  // namespace

ScopedUnlimitedLines::ScopedUnlimitedLines() { g_unlimited.fetch_add(1, std::memory_order_relaxed); }
ScopedUnlimitedLines::~ScopedUnlimitedLines() { g_unlimited.fetch_sub(1, std::memory_order_relaxed); }

LogLimiter& cause_limiter(uintptr_t cause) {
  static CauseLimiters limiters;
  return limiters.of(cause);
}

ZarvyError logged_error(std::string_view target, ZarvyErrorCode code, std::string msg, const char* file,
                        uint32_t line) {
  // The message is passed as an argument, so braces in it are not parsed as a format.
  if (log::enabled(log::Level::Error)) log::log_fmt(log::Level::Error, target, file, line, "{}", msg);
  return ZarvyError(code, std::move(msg));
}

ZarvyError limited_error(LogLimiter& limiter, std::string_view target, ZarvyErrorCode code, std::string msg,
                         const char* file, uint32_t line) {
  limited_line(limiter, target, msg, log::Level::Error, file, line);
  return ZarvyError(code, std::move(msg));
}

void limited_line(LogLimiter& limiter, std::string_view target, std::string_view msg, log::Level level,
                  const char* file, uint32_t line) {
  uint64_t held = 0;
  // Tested ahead of the limiter, so a disabled line neither uses up the period nor counts as held
  // back.
  if (!log::enabled(level)) return;
  if (g_unlimited.load(std::memory_order_relaxed) == 0 && !limiter.allow(std::chrono::steady_clock::now(), held)) {
    return;
  }
  if (held == 0) {
    log::log_fmt(level, target, file, line, "{}", msg);
  } else {
    log::log_fmt(level, target, file, line, "{} ({} more not logged)", msg, held);
  }
}

}  // namespace vesk_base
