// One named object as the object stores take and return it: its id, its encoded bytes and,
// when decoded, the object itself.
//
//   NONObjectInfo a(id, std::move(raw), nullptr);                 // checks nothing
//   VESK_TRY(NONObjectInfo b, NONObjectInfo::new_from_object_raw(raw));  // decoded, id computed
#pragma once

#include <memory>

#include "vesk_base/base/error.h"
#include "vesk_base/objects/any_named_object.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_noc {

struct NONObjectInfo {
  vesk_base::ObjectId object_id;
  vesk_base::Bytes object_raw;
  std::shared_ptr<const vesk_base::AnyNamedObject> object;

  NONObjectInfo(vesk_base::ObjectId id, vesk_base::Bytes raw, std::shared_ptr<const vesk_base::AnyNamedObject> obj)
      : object_id(id), object_raw(std::move(raw)), object(std::move(obj)) {}

  // Decodes an object from the start of `raw` (bytes after it are ignored) and keeps its
  // computed id; a decoding failure is logged and returned unchanged.
  static vesk_base::ZarvyResult<NONObjectInfo> new_from_object_raw(vesk_base::Bytes raw);
};

}  // namespace vesk_noc
