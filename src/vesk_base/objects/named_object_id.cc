/*
 * Builds the mismatch error that typed ids return, and logs failed typed decodes through one
 * static limiter, which all object types share because the function holding it is not a template.
 */
#include "vesk_base/objects/named_object_id.h"

#include "vesk_base/base/logged_error.h"

namespace vesk_base {

void objects_internal::report_typed_decode_failure(const ZarvyError& e) {
  static LogLimiter limiter;
  limited_line(limiter, kNamedObjectIdTarget, "NamedObjectId::raw_decode/try_from error:" + e.to_string());
}

ZarvyError obj_type_code_mismatch(ObjectTypeCode expect, ObjectTypeCode current) {
  return ZarvyError(ZarvyErrorCode::InvalidParam,
                    fmt::format("try convert from object id to named object id failed, mismatch obj_type_code, "
                                "expect obj_type_code is: {}, current obj_type_code is:{}",
                                to_string(expect), to_string(current)));
}

}  // namespace vesk_base
