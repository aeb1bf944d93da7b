// An error that is logged where it is found and then handed up: one error-level record under
// the finder's log target, at the finder's own source place, with the error's message.
//
//   if (n > limit) return vesk_base::logged_error(kTarget, ZarvyErrorCode::OutOfLimit, "too long: " + s);
//
// Out of line and marked cold, so failure paths cost their callers nothing on the way through.
// Where a remote can cause the error at will, limited_error writes the line at most once per
// period of its limiter, saying how many were left out:
//
//   static LogLimiter limiter;
//   return vesk_base::limited_error(limiter, kTarget, ZarvyErrorCode::InvalidFormat, "bad padding");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/log_limiter.h"

namespace vesk_base {

// Logs `msg` at error level under `target` (placed at the caller's `file`:`line`) and returns
// ZarvyError(code, msg).
[[nodiscard, gnu::cold]] ZarvyError logged_error(std::string_view target, ZarvyErrorCode code, std::string msg,
                                                 const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE());

// As logged_error when `limiter` lets a line through now (the steady clock's), the line then
// ending "(N more not logged)" if it held any back; else the error alone. The error's message
// never carries the count.
[[nodiscard, gnu::cold]] ZarvyError limited_error(LogLimiter& limiter, std::string_view target, ZarvyErrorCode code,
                                                  std::string msg, const char* file = __builtin_FILE(),
                                                  uint32_t line = __builtin_LINE());

// The process's limiter for one cause among many that share a line's code (each type a decoder
// reads, each step of a decoder): `cause` is an address that names it, as a type name's text
// does, twice that address plus a small number telling apart the causes one text serves. The
// causes are the program's own, so they are few; past a few hundred the rest share one limiter.
LogLimiter& cause_limiter(uintptr_t cause);

// For tests that check the very line a failure writes, whatever other tests wrote before: while
// one lives, limited lines are all written, as logged_error writes them.
class ScopedUnlimitedLines {
 public:
  ScopedUnlimitedLines();
  ~ScopedUnlimitedLines();
  ScopedUnlimitedLines(const ScopedUnlimitedLines&) = delete;
  ScopedUnlimitedLines& operator=(const ScopedUnlimitedLines&) = delete;
};

// The line alone, for an error handed up as it came or for a warning: `msg` at `level` under
// `target` when `limiter` lets a line through now, ending "(N more not logged)" if it held any
// back.
[[gnu::cold]] void limited_line(LogLimiter& limiter, std::string_view target, std::string_view msg,
                                log::Level level = log::Level::Error, const char* file = __builtin_FILE(),
                                uint32_t line = __builtin_LINE());

}  // namespace vesk_base
