// The diff object (type 10): a file and a list of chunk ids, all in the description (owner
// slot only); an empty body.
#pragma once

#include <string>
#include <vector>

#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/empty_content.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/named_object_id.h"

namespace vesk_base {

struct DiffDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 10; }

  // Always carries the File type code: the decoder checks it, and file_id() hands it out typed.
  ObjectId file;
  std::vector<ChunkId> diff_list;

  ZarvyResult<FileId> file_id() const { return FileId::try_from(file); }

  ZarvyResult<size_t> raw_measure(Purpose p) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;
  static DecodeResult<DiffDescContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const DiffDescContent&, const DiffDescContent&) = default;
};

struct DiffBodyContent : EmptyBodyContent<DiffBodyContent> {
  static constexpr const char* kName = "DiffBodyContent";
};

using DiffType = NamedObjType<DiffDescContent, DiffBodyContent>;
using DiffDesc = NamedObjectDesc<DiffDescContent>;
using Diff = NamedObjectBase<DiffType>;

VESK_EXTERN_OBJECT_TYPE(DiffType);

}  // namespace vesk_base
