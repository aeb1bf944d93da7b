#include "vesk_base/base/fixed_bytes.h"

#include <fmt/format.h>

#include <cstdint>

#include "vesk_base/base/logged_error.h"

namespace vesk_base::base_internal {

ZarvyError short_buffer(std::string_view target, std::string_view type, const char* op,
                        size_t need, size_t got) {
  // A remote decides what reaches a decoder: a datagram of a few bytes at will makes this line,
  // so it comes once a second for each type and direction, saying how many were left out.
  const uintptr_t cause = reinterpret_cast<uintptr_t>(type.data()) * 2 + (op[0] == 'd' ? 1 : 0);
  return limited_error(cause_limiter(cause), target, ZarvyErrorCode::OutOfLimit,
                       fmt::format("not enough buffer for {} {}, except={}, got={}", op, type, need, got));
}

}  // namespace vesk_base::base_internal
