// Contents without fields, shared by the object types whose description or body holds nothing
// of its own: they measure 0, write nothing and read nothing (the whole input is the rest).
#pragma once

#include <string>
#include <utility>

#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/objects/sub_desc.h"

namespace vesk_base {

// A body content with no fields, format 0; its debug text is its bare name.
template <class Self>
struct EmptyBodyContent {
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf; }
  static DecodeResult<Self> raw_decode(ByteSpan buf) { return std::pair<Self, ByteSpan>(Self{}, buf); }
  std::string debug_string() const { return Self::kName; }
  friend bool operator==(const EmptyBodyContent&, const EmptyBodyContent&) = default;
};

// A description content with no fields and the owner slot only.
template <class Self, uint16_t Type>
struct EmptyOwnerDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return Type; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf; }
  static DecodeResult<Self> raw_decode(ByteSpan buf) { return std::pair<Self, ByteSpan>(Self{}, buf); }
  std::string debug_string() const { return Self::kName; }
  friend bool operator==(const EmptyOwnerDescContent&, const EmptyOwnerDescContent&) = default;
};

}  // namespace vesk_base
