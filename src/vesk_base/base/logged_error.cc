#include "vesk_base/base/logged_error.h"

#include <utility>

#include "vesk_base/base/log.h"

namespace vesk_base {

ZarvyError logged_error(std::string_view target, ZarvyErrorCode code, std::string msg, const char* file,
                        uint32_t line) {
  if (log::enabled(log::Level::Error)) log::log_fmt(log::Level::Error, target, file, line, "{}", msg);
  return ZarvyError(code, std::move(msg));
}

ZarvyError limited_error(LogLimiter& limiter, std::string_view target, ZarvyErrorCode code, std::string msg,
                         const char* file, uint32_t line) {
  uint64_t held = 0;
  if (log::enabled(log::Level::Error) && limiter.allow(std::chrono::steady_clock::now(), held)) {
    if (held == 0) {
      log::log_fmt(log::Level::Error, target, file, line, "{}", msg);
    } else {
      log::log_fmt(log::Level::Error, target, file, line, "{} ({} more not logged)", msg, held);
    }
  }
  return ZarvyError(code, std::move(msg));
}

}  // namespace vesk_base
