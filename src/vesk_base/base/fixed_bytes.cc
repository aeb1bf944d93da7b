#include "vesk_base/base/fixed_bytes.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_base::base_internal {

ZarvyError short_buffer(std::string_view target, std::string_view type, const char* op,
                        size_t need, size_t got) {
  std::string msg =
      fmt::format("not enough buffer for {} {}, except={}, got={}", op, type, need, got);
  VESK_LOG_ERROR(target, "{}", msg);
  return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
}

}  // namespace vesk_base::base_internal
