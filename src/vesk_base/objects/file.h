// The file object (type 8): its length and content hash in the description (owner and author
// slots), its chunk list in the body (messages standard_objects::FileBodyContent and ChunkList).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/named_object_id.h"

namespace vesk_base {

struct FileDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 8; }

  uint64_t len = 0;
  HashValue hash;

  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{40}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;
  static DecodeResult<FileDescContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const FileDescContent&, const FileDescContent&) = default;
};

enum class ChunkBundleHashMethod : uint8_t { Serial = 0 };

struct ChunkBundle {
  std::vector<ChunkId> list;
  ChunkBundleHashMethod hash_method = ChunkBundleHashMethod::Serial;
  const std::vector<ChunkId>& chunk_list() const { return list; }
  friend bool operator==(const ChunkBundle&, const ChunkBundle&) = default;
};

// ChunkInList (tag 0), ChunkInFile (1) or ChunkInBundle (2); the index is the tag.
using ChunkList = std::variant<std::vector<ChunkId>, FileId, ChunkBundle>;

namespace standard_objects {
struct ChunkList {
  int32_t type = 0;                          // 1: ChunkInList 0, ChunkInFile 1, ChunkInBundle 2
  std::vector<Bytes> chunk_id_list;          // 2
  Bytes file_id;                             // 3
  std::optional<int32_t> hash_method;        // 4: Serial 0
  Bytes unknown_fields;

  static ZarvyResult<ChunkList> try_from(const ::vesk_base::ChunkList& c);
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
struct FileBodyContent;
}  // namespace standard_objects

// The chunk list of a message, by its type field.
ZarvyResult<ChunkList> chunk_list_try_from(standard_objects::ChunkList&& m);

struct FileBodyContent {
  ChunkList chunk_list;

  static constexpr uint8_t format() { return 1; }
  const ChunkList& get_chunk_list() const { return chunk_list; }
  // The inline list or the bundle's list; nothing for a list held in another file.
  const std::vector<ChunkId>* inner_chunk_list() const;

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<FileBodyContent> raw_decode(ByteSpan buf);
  static ZarvyResult<FileBodyContent> try_from(standard_objects::FileBodyContent&& m);
  std::string debug_string() const;
  friend bool operator==(const FileBodyContent&, const FileBodyContent&) = default;
};

namespace standard_objects {
struct FileBodyContent {
  std::optional<ChunkList> chunk_list;  // 1
  Bytes unknown_fields;

  static ZarvyResult<FileBodyContent> try_from(const ::vesk_base::FileBodyContent& c);
  void set_chunk_list(ChunkList&& m) { chunk_list = std::move(m); }
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
}  // namespace standard_objects

using FileType = NamedObjType<FileDescContent, FileBodyContent>;
using FileDesc = NamedObjectDesc<FileDescContent>;
using File = NamedObjectBase<FileType>;

// The description's id as a FileId; InvalidParam for a description of another type.
ZarvyResult<FileId> file_id(const FileDesc& desc);

VESK_EXTERN_OBJECT_TYPE(FileType);

}  // namespace vesk_base
