// Core and application objects read without their content type: the description's common
// fields typed (TypelessObjectDesc), its content and the body content kept as bytes. Decoded
// only, and encoded again only to hash the description for the object id.
//
//   VESK_TRY(auto r, TypelessCoreObject::raw_decode(bytes));   // any object type in the header
//   VESK_TRY(ObjectId id, r.first.desc.calculate_id());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/crypto/public_key.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_base {

struct TypelessObjectDesc {
  uint16_t obj_type = 0;
  std::optional<ObjectId> dec_id;
  std::optional<std::vector<ObjectLink>> ref_objects;
  std::optional<ObjectId> prev;
  std::optional<HashValue> create_timestamp;
  std::optional<uint64_t> create_time;
  std::optional<uint64_t> expired_time;
  std::optional<ObjectId> owner;
  std::optional<Area> area;
  std::optional<ObjectId> author;
  std::optional<PublicKeyValue> public_key;
  uint8_t version = 0;
  uint8_t format = 0;
  // Invariant: equals desc_content.size(), which the 16-bit length read keeps at most 65535.
  uint16_t desc_content_len = 0;
  Bytes desc_content;

  friend bool operator==(const TypelessObjectDesc&, const TypelessObjectDesc&) = default;

  ZarvyResult<size_t> raw_measure_with_context(NamedObjectContext& ctx, Purpose p) const;
  ZarvyResult<MutByteSpan> raw_encode_with_context(MutByteSpan buf, const NamedObjectContext& ctx, Purpose p) const;
  static DecodeResult<TypelessObjectDesc> raw_decode_with_context(ByteSpan buf, const NamedObjectContext& ctx);

  // A fresh header (description flags only) and the description, written for hashing.
  ZarvyResult<Bytes> raw_hash_encode() const;
  ZarvyResult<HashValue> raw_hash_value() const;
  ZarvyResult<ObjectId> calculate_id() const;
};

// The body content's bytes as they are, with the body's version and format bytes.
struct TypelessObjectBodyContent {
  uint8_t version = 0;
  uint8_t format = 0;
  Bytes data;
  ZarvyResult<size_t> raw_measure(Purpose) const { return data.size(); }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const;
  static DecodeResult<TypelessObjectBodyContent> raw_decode(ByteSpan buf) {
    return raw_decode_with_option(buf, ContentDecodeOption{});
  }
  static DecodeResult<TypelessObjectBodyContent> raw_decode_with_option(ByteSpan buf, ContentDecodeOption opt) {
    return std::pair<TypelessObjectBodyContent, ByteSpan>(
        TypelessObjectBodyContent{opt.version, opt.format, Bytes(buf.begin(), buf.end())}, buf.subspan(buf.size()));
  }
  friend bool operator==(const TypelessObjectBodyContent&, const TypelessObjectBodyContent&) = default;
};

struct CoreTypeMark {};
struct DecAppTypeMark {};

// Accepts every object type in the header (required type 0).
template <class Mark>
struct TypelessObjectType {
  using Desc = TypelessObjectDesc;
  using Body = ObjectMutBody<TypelessObjectBodyContent, TypelessObjectType>;
  static constexpr uint16_t obj_type() { return 0; }
};

using TypelessCoreObject = NamedObjectBase<TypelessObjectType<CoreTypeMark>>;
using TypelessDecAppObject = NamedObjectBase<TypelessObjectType<DecAppTypeMark>>;

extern template class ObjectMutBody<TypelessObjectBodyContent, TypelessObjectType<CoreTypeMark>>;
extern template class ObjectMutBody<TypelessObjectBodyContent, TypelessObjectType<DecAppTypeMark>>;
extern template class NamedObjectBase<TypelessObjectType<CoreTypeMark>>;
extern template class NamedObjectBase<TypelessObjectType<DecAppTypeMark>>;

}  // namespace vesk_base
