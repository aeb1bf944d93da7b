#include "vesk_noc/non/def.h"

#include "vesk_base/base/log.h"

namespace vesk_noc {

vesk_base::ZarvyResult<NONObjectInfo> NONObjectInfo::new_from_object_raw(vesk_base::Bytes raw) {
  auto decoded = vesk_base::AnyNamedObject::raw_decode(raw);
  if (!decoded) {
    VESK_LOG_ERROR("vesk_lib::non::def", "decode object from object_raw error: {}", decoded.error().to_string());
    return std::move(decoded).error();
  }
  auto obj = std::make_shared<const vesk_base::AnyNamedObject>(std::move(decoded->first));
  VESK_TRY(vesk_base::ObjectId id, obj->object_id());
  return NONObjectInfo(id, std::move(raw), std::move(obj));
}

}  // namespace vesk_noc
