#include "vesk_base/base/logged_error.h"

#include <utility>

#include "vesk_base/base/log.h"

namespace vesk_base {

ZarvyError logged_error(std::string_view target, ZarvyErrorCode code, std::string msg, const char* file,
                        uint32_t line) {
  if (log::enabled(log::Level::Error)) log::log_fmt(log::Level::Error, target, file, line, "{}", msg);
  return ZarvyError(code, std::move(msg));
}

}  // namespace vesk_base
