#include "vesk_base/objects/object_report.h"

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/objects/object_type.h"

namespace vesk_base {

std::string_view obj_type_code_name(uint16_t obj_type) { return debug_name(object_type_code_from_u16(obj_type)); }

namespace objects_internal {

// Most steps decode what a remote sent, as often as it likes: each step's line at most once a
// second, named by its text.
LogLimiter& step_limiter(std::string_view step) { return cause_limiter(reinterpret_cast<uintptr_t>(step.data()) * 2); }

void emit_step(const char* target, std::string_view step, const ZarvyError& e,
               uint16_t obj_type) noexcept {
  try {
    limited_line(step_limiter(step), target,
                 fmt::format("{}{}, obj_type:{}, obj_type_code:{}", step, e.to_string(), obj_type,
                             obj_type_code_name(obj_type)));
  } catch (...) {
    // A report that cannot be built (out of memory) is dropped; the error still goes on.
  }
}

void emit_plain(const char* target, std::string_view step, const ZarvyError& e) noexcept {
  try {
    limited_line(step_limiter(step), target, fmt::format("{}{}", step, e.to_string()));
  } catch (...) {
  }
}

}  // namespace objects_internal
}  // namespace vesk_base
