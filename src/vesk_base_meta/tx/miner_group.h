// The miner group object (type 302): no owner, area, author or key slot, an empty description
// content, and a body listing device descriptions in their stand-alone form.
//
//   MinerGroup g = NamedObjectBuilder<MinerGroupDescContent, MinerGroupBodyContent>({}, {{dev_desc}}).build();
#pragma once

#include <cstdint>
#include <vector>

#include "vesk_base/objects/device.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base_meta/internal/codec.h"

namespace vesk_base_meta {

struct MinerGroupDescContent {
  using OwnerType = vesk_base::SubDescNone;
  using AreaType = vesk_base::SubDescNone;
  using AuthorType = vesk_base::SubDescNone;
  using PublicKeyType = vesk_base::SubDescNone;
  static constexpr uint16_t obj_type() { return 302; }
  ZarvyResult<size_t> raw_measure(Purpose = std::nullopt) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const { return buf; }
  static DecodeResult<MinerGroupDescContent> raw_decode(ByteSpan buf) {
    return std::pair<MinerGroupDescContent, ByteSpan>(MinerGroupDescContent{}, buf);
  }
  friend bool operator==(const MinerGroupDescContent&, const MinerGroupDescContent&) = default;
};

// Format 0; an empty content fails as the list reader does ("not enough buffer for vec").
struct MinerGroupBodyContent {
  std::vector<vesk_base::DeviceDesc> members;
  VESK_META_RECORD(MinerGroupBodyContent, members)
};

using MinerGroupType = vesk_base::NamedObjType<MinerGroupDescContent, MinerGroupBodyContent>;
using MinerGroupDesc = vesk_base::NamedObjectDesc<MinerGroupDescContent>;
using MinerGroup = vesk_base::NamedObjectBase<MinerGroupType>;

}  // namespace vesk_base_meta

namespace vesk_base {
VESK_EXTERN_OBJECT_TYPE(vesk_base_meta::MinerGroupType);
}  // namespace vesk_base
