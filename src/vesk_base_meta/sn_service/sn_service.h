// The super-node service object (type 16): an owner slot only, a 9-byte description content (a
// u8 and a u64, both chain-defined) and an empty body. The chain stores it whole.
//
//   SNService obj = NamedObjectBuilder<SNServiceDescContent, SNServiceBodyContent>({1, 2}, {}).build();
//   VESK_TRY(Bytes bytes, obj.to_vec());
#pragma once

#include <cstdint>
#include <optional>

#include "vesk_base/objects/empty_content.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base_meta/internal/codec.h"

namespace vesk_base_meta {

struct SNServiceDescContent {
  using OwnerType = std::optional<vesk_base::ObjectId>;
  using AreaType = vesk_base::SubDescNone;
  using AuthorType = vesk_base::SubDescNone;
  using PublicKeyType = vesk_base::SubDescNone;
  static constexpr uint16_t obj_type() { return 16; }

  uint8_t service_type = 0;
  uint64_t value = 0;
  VESK_META_RECORD(SNServiceDescContent, service_type, value)
};

struct SNServiceBodyContent : vesk_base::EmptyBodyContent<SNServiceBodyContent> {
  static constexpr const char* kName = "SNServiceBodyContent";
};

using SNServiceType = vesk_base::NamedObjType<SNServiceDescContent, SNServiceBodyContent>;
using SNServiceDesc = vesk_base::NamedObjectDesc<SNServiceDescContent>;
using SNService = vesk_base::NamedObjectBase<SNServiceType>;

}  // namespace vesk_base_meta

namespace vesk_base {
VESK_EXTERN_OBJECT_TYPE(vesk_base_meta::SNServiceType);
}  // namespace vesk_base
