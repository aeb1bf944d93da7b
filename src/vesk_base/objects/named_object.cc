#include "vesk_base/objects/named_object.h"

#include "vesk_base/base/logged_error.h"

namespace vesk_base::objects_internal {

ZarvyError type_mismatch(uint16_t required, uint16_t got) {
  std::string msg = fmt::format("obj_type_code not match! required={}, got={}", required, got);
  static LogLimiter limiter;
  return limited_error(limiter, kObjectImplTarget, ZarvyErrorCode::Unmatch, std::move(msg));
}

ZarvyError object_short_buffer(uint16_t obj_type, size_t need, size_t have) {
  (void)need;
  (void)have;
  return ZarvyError(ZarvyErrorCode::OutOfLimit,
                    fmt::format("[raw_encode] not enough buffer for NamedObjectBase, obj_type:{}, obj_type_code:{}",
                                obj_type, obj_type_code_name(obj_type)));
}

ZarvyError body_missing(uint16_t obj_type, std::string_view what, std::string_view msg) {
  return ZarvyError(ZarvyErrorCode::NotFound, fmt::format("expect obj_type {}{}{}", obj_type, what, msg));
}

}  // namespace vesk_base::objects_internal
