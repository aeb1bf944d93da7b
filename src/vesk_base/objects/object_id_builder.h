// The inputs of one object id computation, for callers that hold a description's fields
// rather than a typed description (the typeless objects); typed descriptions use
// NamedObjectDesc::calculate_id, which fills the same inputs from their slots.
//
//   ObjectIdBuilder b{.obj_type = 32769, .area = area, .has_owner = true, .has_single_key = true};
//   ObjectId id = b.build(digest);   // byte 0 = 0xF4 for this example
#pragma once

#include <cstdint>
#include <optional>

#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/area.h"
#include "vesk_base/objects/named_object_desc.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_base {

struct ObjectIdBuilder {
  uint16_t obj_type = 0;
  std::optional<Area> area;
  bool has_owner = false;
  bool has_single_key = false;
  bool has_mn_key = false;

  // Pure: the same digest and inputs give the same id on every machine.
  ObjectId build(const HashValue& desc_digest) const {
    return objects_internal::object_id_from_digest(desc_digest, obj_type, area, has_owner, has_single_key,
                                                  has_mn_key);
  }
};

}  // namespace vesk_base
