// ArchiveInnerFileMeta: the small record a pack entry may carry in its ZIP extra field (one
// record, header id 0x6d65), a Protocol Buffers message decoded by hand, because a generic
// proto3 reader neither keeps field 5's out-of-range values apart nor checks field 6's UTF-8.
//
//   VESK_TRY(auto decoded, ArchiveInnerFileMeta::raw_decode(meta_bytes));
//   const ObjectId& id = decoded.first.object_id;
//
// Message: 1 u32_value (varint), 2 u64_value_a, 3 u64_value_b (varint), 4 object_id (bytes, its
// first 32 are the id), 5 storage_category (varint, 0 or 1; others go to the unknown fields),
// 6 context (optional string, UTF-8). A repeated field keeps its last value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

enum class NamedObjectStorageCategory : uint8_t { Storage = 0, Cache = 1 };

// The parsed message, before conversion.
struct ArchiveInnerFileMetaMsg {
  uint32_t u32_value = 0;
  uint64_t u64_value_a = 0;
  uint64_t u64_value_b = 0;
  vesk_base::Bytes object_id;
  NamedObjectStorageCategory storage_category = NamedObjectStorageCategory::Storage;
  std::optional<std::string> context;
  // The skipped fields as they stood (tag and value bytes), in arrival order.
  vesk_base::Bytes unknown_fields;

  // Parses every byte of the reader; a known field with another wire type, a truncated value
  // or a context that is not UTF-8 fails.
  ZarvyResult<void> merge(vesk_base::pb::Reader& r);
  size_t byte_size() const;
  void write(vesk_base::pb::Writer& w) const;
  static ZarvyResult<ArchiveInnerFileMetaMsg> try_from(const struct ArchiveInnerFileMeta& m);
};

struct ArchiveInnerFileMeta {
  vesk_base::ObjectId object_id;
  uint64_t u64_value_a = 0;
  uint64_t u64_value_b = 0;
  std::optional<std::string> context;
  uint32_t u32_value = 0;
  NamedObjectStorageCategory storage_category = NamedObjectStorageCategory::Storage;

  // The whole buffer as the message, then converted. A damaged message: InvalidFormat
  // "decode protobuf::Message from stream error! ..."; field 4 missing or short: InvalidFormat
  // "convert protobuf message to type error! ...". Both logged. The rest is always empty.
  static vesk_base::DecodeResult<ArchiveInnerFileMeta> raw_decode(vesk_base::ByteSpan buf);
  static ZarvyResult<ArchiveInnerFileMeta> try_from(ArchiveInnerFileMetaMsg&& msg);
  // The message bytes of this record (fields at their defaults left out, context when present).
  vesk_base::Bytes encode() const;

  friend bool operator==(const ArchiveInnerFileMeta&, const ArchiveInnerFileMeta&) = default;
};

}  // namespace vesk_backup
