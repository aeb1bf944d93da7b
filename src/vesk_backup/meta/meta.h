// The archive metadata in its Uni form, as it stands in the index's "meta" value: the counts
// and bytes of the objects and chunks the archive holds ("data"), and of those its writer
// recorded as "missing" or in "error", plus the list of key data (chunks written back as files
// or folders below the restore's root).
//
//   VESK_TRY(ObjectArchiveMeta meta, ObjectArchiveMeta::from_json_value(*index.meta));
//   uint64_t total = meta.object.meta.data.chunks.bytes;
//   nlohmann::ordered_json back = meta.encode_json();       // declaration order
//
// Every key is required; other keys are skipped; counts are JSON integers 0 to 2^64 - 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk_backup/archive/index.h"
#include "vesk_base/objects/chunk.h"

namespace vesk_backup {

struct ObjectArchiveDataMeta {
  uint64_t count = 0;
  uint64_t bytes = 0;
  nlohmann::ordered_json encode_json() const;  // {"count","bytes"}
  friend bool operator==(const ObjectArchiveDataMeta&, const ObjectArchiveDataMeta&) = default;
};

struct ObjectArchiveDataMetas {
  ObjectArchiveDataMeta objects;
  ObjectArchiveDataMeta chunks;
  nlohmann::ordered_json encode_json() const;
  friend bool operator==(const ObjectArchiveDataMetas&, const ObjectArchiveDataMetas&) = default;
};

struct ObjectArchiveDataSeriesMeta {
  ObjectArchiveDataMetas data;
  ObjectArchiveDataMetas missing;
  ObjectArchiveDataMetas error;
  nlohmann::ordered_json encode_json() const;
  friend bool operator==(const ObjectArchiveDataSeriesMeta&, const ObjectArchiveDataSeriesMeta&) = default;
};

struct ObjectArchiveUniMeta {
  ObjectArchiveDataSeriesMeta meta;
  nlohmann::ordered_json encode_json() const;
  friend bool operator==(const ObjectArchiveUniMeta&, const ObjectArchiveUniMeta&) = default;
};

struct KeyDataMeta {
  std::string local_path;  // relative to the restore's root, as read (the restorer checks it)
  KeyDataType data_type = KeyDataType::File;
  vesk_base::ChunkId chunk_id;
  nlohmann::ordered_json encode_json() const;
  // "KeyDataMeta { local_path: \"...\", data_type: File, chunk_id: <Base58> }"
  std::string debug_string() const;
  friend bool operator==(const KeyDataMeta&, const KeyDataMeta&) = default;
};

struct ObjectArchiveMeta {
  ObjectArchiveUniMeta object;
  std::vector<KeyDataMeta> key_data;

  nlohmann::ordered_json encode_json() const;
  // Reads the Uni form from an index's "meta" value. The error (InvalidData) carries the
  // reader's description of the first fault, naming the key path ("object.meta.data.objects:
  // missing key \"count\"").
  static ZarvyResult<ObjectArchiveMeta> from_json_value(const nlohmann::ordered_json& value);
  friend bool operator==(const ObjectArchiveMeta&, const ObjectArchiveMeta&) = default;
};

}  // namespace vesk_backup
