#include "vesk_base/objects/named_object_id.h"

namespace vesk_base {

ZarvyError obj_type_code_mismatch(ObjectTypeCode expect, ObjectTypeCode current) {
  return ZarvyError(ZarvyErrorCode::InvalidParam,
                    fmt::format("try convert from object id to named object id failed, mismatch obj_type_code, "
                                "expect obj_type_code is: {}, current obj_type_code is:{}",
                                to_string(expect), to_string(current)));
}

}  // namespace vesk_base
