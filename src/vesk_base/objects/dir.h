// The directory object (type 9): attributes and an object list (inline, or a chunk that holds
// it) in the description, with a 36-byte form for hashing; the body (message
// standard_objects::DirBodyContent) carries the named objects' bytes or a chunk holding them.
//
//   DirDescContent d{Attributes{0}, NDNObjectInfo(std::in_place_index<0>, chunk)};
//   raw_measure(d, EncodePurpose::Hash);   // 36: attributes and the chunk id
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_base {

struct Attributes {
  uint32_t flags = 0;
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

struct IndexInParentChunk {
  uint32_t first = 0;
  uint32_t second = 0;
  friend bool operator==(const IndexInParentChunk&, const IndexInParentChunk&) = default;
};

// ObjId (tag 0), Chunk (1) or IndexInParentChunk (2); the index is the tag.
using InnerNode = std::variant<ObjectId, ChunkId, IndexInParentChunk>;

struct InnerNodeInfo {
  Attributes attributes;
  InnerNode node;
  const InnerNode& get_node() const { return node; }
  friend bool operator==(const InnerNodeInfo&, const InnerNodeInfo&) = default;
};

struct NDNObjectList {
  std::optional<ChunkId> parent_chunk;
  // Ordered by name bytes: the storage form and the hash are the same for any insertion order.
  std::map<std::string, InnerNodeInfo> object_map;
  const std::map<std::string, InnerNodeInfo>& get_object_map() const { return object_map; }
  friend bool operator==(const NDNObjectList&, const NDNObjectList&) = default;
};

// Chunk (tag 0) or ObjList (1).
using NDNObjectInfo = std::variant<ChunkId, NDNObjectList>;

template <>
struct RawCodec<InnerNode> {
  static ZarvyResult<size_t> raw_measure(const InnerNode& n, Purpose);
  static ZarvyResult<MutByteSpan> raw_encode(const InnerNode& n, MutByteSpan buf, Purpose p);
  static DecodeResult<InnerNode> raw_decode(ByteSpan buf);
};
template <>
struct RawCodec<InnerNodeInfo> {
  static ZarvyResult<size_t> raw_measure(const InnerNodeInfo& n, Purpose p);
  static ZarvyResult<MutByteSpan> raw_encode(const InnerNodeInfo& n, MutByteSpan buf, Purpose p);
  static DecodeResult<InnerNodeInfo> raw_decode(ByteSpan buf);
};
template <>
struct RawCodec<NDNObjectList> {
  static ZarvyResult<size_t> raw_measure(const NDNObjectList& l, Purpose p);
  static ZarvyResult<MutByteSpan> raw_encode(const NDNObjectList& l, MutByteSpan buf, Purpose p);
  static DecodeResult<NDNObjectList> raw_decode(ByteSpan buf);
};
template <>
struct RawCodec<NDNObjectInfo> {
  static ZarvyResult<size_t> raw_measure(const NDNObjectInfo& i, Purpose p);
  static ZarvyResult<MutByteSpan> raw_encode(const NDNObjectInfo& i, MutByteSpan buf, Purpose p);
  static DecodeResult<NDNObjectInfo> raw_decode(ByteSpan buf);
};

struct DirDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 9; }

  Attributes attributes;
  NDNObjectInfo obj_list;

  const NDNObjectInfo& get_obj_list() const { return obj_list; }

  // 36 under the purpose Hash; the storage form otherwise.
  ZarvyResult<size_t> raw_measure(Purpose p) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;
  static DecodeResult<DirDescContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const DirDescContent&, const DirDescContent&) = default;
};

struct DirBodyContent;

namespace standard_objects {
struct DirObjItem {
  Bytes obj_id;  // 1
  Bytes value;   // 2
  Bytes unknown_fields;
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
struct DirBodyContent {
  int32_t type = 0;               // 1: Chunk 0, ObjList 1
  std::optional<Bytes> chunk_id;  // 2
  std::vector<DirObjItem> obj_list;  // 3
  Bytes unknown_fields;

  static ZarvyResult<DirBodyContent> try_from(const ::vesk_base::DirBodyContent& c);
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
}  // namespace standard_objects

// Chunk (index 0) or ObjList (1): the named objects' encodings by their ids.
struct DirBodyContent {
  std::variant<ChunkId, std::map<ObjectId, Bytes>> content;

  static constexpr uint8_t format() { return 1; }
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<DirBodyContent> raw_decode(ByteSpan buf);
  static ZarvyResult<DirBodyContent> try_from(standard_objects::DirBodyContent&& m);
  std::string debug_string() const;
  friend bool operator==(const DirBodyContent&, const DirBodyContent&) = default;
};

using DirType = NamedObjType<DirDescContent, DirBodyContent>;
using DirDesc = NamedObjectDesc<DirDescContent>;
using Dir = NamedObjectBase<DirType>;

VESK_EXTERN_OBJECT_TYPE(DirType);

}  // namespace vesk_base
