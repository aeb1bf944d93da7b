#include "vesk_base/objects/object_report.h"

#include "vesk_base/objects/object_type.h"

namespace vesk_base {

std::string_view obj_type_code_name(uint16_t obj_type) { return debug_name(object_type_code_from_u16(obj_type)); }

namespace objects_internal {

void emit_step(const char* target, std::string_view step, const ZarvyError& e,
               uint16_t obj_type) noexcept {
  try {
    VESK_LOG_ERROR(target, "{}{}, obj_type:{}, obj_type_code:{}", step, e.to_string(), obj_type,
                   obj_type_code_name(obj_type));
  } catch (...) {
    // A report that cannot be built (out of memory) is dropped; the error still goes on.
  }
}

void emit_plain(const char* target, std::string_view step, const ZarvyError& e) noexcept {
  try {
    VESK_LOG_ERROR(target, "{}{}", step, e.to_string());
  } catch (...) {
  }
}

}  // namespace objects_internal
}  // namespace vesk_base
