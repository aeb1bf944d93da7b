// The union account object (type 6): two parties, left and right, and a service type, all in
// the description (65 bytes); no optional description field and an empty body.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_base/objects/empty_content.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_base {

struct UnionAccountDescContent {
  using OwnerType = SubDescNone;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 6; }

  ObjectId left;
  ObjectId right;
  uint8_t service_type = 0;

  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{65}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;
  static DecodeResult<UnionAccountDescContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const UnionAccountDescContent&, const UnionAccountDescContent&) = default;
};

struct UnionAccountBodyContent : EmptyBodyContent<UnionAccountBodyContent> {
  static constexpr const char* kName = "UnionAccountBodyContent";
};

using UnionAccountType = NamedObjType<UnionAccountDescContent, UnionAccountBodyContent>;
using UnionAccountDesc = NamedObjectDesc<UnionAccountDescContent>;
using UnionAccount = NamedObjectBase<UnionAccountType>;

VESK_EXTERN_OBJECT_TYPE(UnionAccountType);

}  // namespace vesk_base
